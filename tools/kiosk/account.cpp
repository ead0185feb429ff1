/*
 * Writes account lines to one shared descriptor, each stamped with seconds since a start moment;
 * account_setup sets both first, or lines go to descriptor 1 timed from zero.
 */
#include "account.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace kiosk {

namespace {

int g_fd = 1;
long long g_t0 = 0;

// Loops because write may take only part of the line; on an error or a zero return the rest is
// dropped.
void write_whole(const std::string &line) {
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(g_fd, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void account_setup(int fd, long long t0_ms) {
    g_fd = fd;
    g_t0 = t0_ms;
}

int account_fd() {
    return g_fd;
}

long long account_t0() {
    return g_t0;
}

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void say(const char *who, const std::string &text) {
    char head[64];
    // 12345 ms after the start gives "  12.3 s  " and then who, padded to 14 characters.
    std::snprintf(head, sizeof head, "%6.1f s  %-14s ", (now_ms() - g_t0) / 1000.0, who);
    write_whole(head + text + "\n");
}

void say_plain(const std::string &text) {
    write_whole(text + "\n");
}

}  // namespace kiosk
