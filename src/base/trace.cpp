// The console trace: one writer for every line the library prints, switched by
// VELTO_TRACE, that never lets a stalled console hold a thread of the kiosk.
#include "base/trace.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/settings.h"

namespace {

// A line waits at most this long (in 1 ms steps) for another thread to finish printing
// before it is skipped; once the console is known to be stalled, not at all.
constexpr int kWaitTries = 20;
constexpr useconds_t kWaitStepUs = 1000;

// Most trace lines are short; the card link prints its 600-character record whole.
constexpr int kLineBuffer = 1024;

std::atomic<bool> g_stalled{false};
std::atomic<unsigned> g_skipped{0};

// How long a console found writable is taken as still writable: the card link prints a
// line per byte of a response, and one readiness check per line would cost more than
// the printing itself.
constexpr std::int64_t kWritableForNs = 10 * 1000 * 1000;
std::atomic<std::int64_t> g_writable_until_ns{0};

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool writable(FILE *stream) {
    const std::int64_t now = now_ns();
    if (stream == stdout && now < g_writable_until_ns.load()) return true;
    pollfd p{fileno(stream), POLLOUT, 0};
    const bool ok = poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
    if (ok && stream == stdout) g_writable_until_ns = now + kWritableForNs;
    return ok;
}

// Writes text to stream unless the console is stalled (see trace.h).
void put(FILE *stream, const char *text) {
    if (!velto::trace_on()) return;
    bool locked = ftrylockfile(stream) == 0;
    for (int i = 0; !locked && !g_stalled.load() && i < kWaitTries; ++i) {
        usleep(kWaitStepUs);
        locked = ftrylockfile(stream) == 0;
    }
    if (locked && !writable(stream)) {
        funlockfile(stream);
        locked = false;
    }
    if (!locked) {
        g_stalled = true;
        ++g_skipped;
        return;
    }
    g_stalled = false;
    unsigned missed = g_skipped.exchange(0);
    if (missed > 0) {
        std::fprintf(stream, "write_log: %u lines not echoed, standard output was blocked\n",
                     missed);
    }
    fputs_unlocked(text, stream);
    funlockfile(stream);
}

void vput(FILE *stream, const char *fmt, va_list ap) {
    char line[kLineBuffer];
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (n < static_cast<int>(sizeof line)) {
        put(stream, line);
    } else {
        std::vector<char> longer(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(longer.data(), longer.size(), fmt, again);
        put(stream, longer.data());
    }
    va_end(again);
}

}  // namespace

namespace velto {

void trace(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vput(stdout, fmt, ap);
    va_end(ap);
}

void trace_text(const char *text) {
    put(stdout, text != nullptr ? text : "");
}

void trace_puts(const char *text) {
    trace("%s\n", text != nullptr ? text : "");
}

void trace_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vput(stderr, fmt, ap);
    va_end(ap);
}

void trace_error(const char *what) {
    int saved = errno;
    if (what != nullptr && what[0] != '\0') {
        trace_err("%s: %s\n", what, std::strerror(saved));
    } else {
        trace_err("%s\n", std::strerror(saved));
    }
    errno = saved;
}

void trace_flush() {
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace velto
