// The readiness of each device as start-up left it, and each device's line lock.
#include "base/device_state.h"

#include <atomic>
#include <cstdio>

namespace velto {

namespace {

std::atomic<int> g_readiness[kDeviceCount] = {};
// The failure texts; written by start-up only (before it publishes NotReady), read after.
std::mutex g_text_mutex;
char g_text[kDeviceCount][kReadinessTextSize] = {};
std::mutex g_locks[kDeviceCount];

int index_of(Device d) {
    return static_cast<int>(d);
}

}  // namespace

void set_readiness(Device d, Readiness r, const char *text) {
    {
        std::lock_guard<std::mutex> guard(g_text_mutex);
        char *slot = g_text[index_of(d)];
        if (r == Readiness::NotReady && text != nullptr) {
            // The log line without its newline.
            int n = 0;
            while (text[n] != '\0' && text[n] != '\n' && n < kReadinessTextSize - 1) ++n;
            std::snprintf(slot, kReadinessTextSize, "%.*s", n, text);
        } else {
            slot[0] = '\0';
        }
    }
    g_readiness[index_of(d)].store(static_cast<int>(r));
}

Readiness readiness(Device d) {
    if (velto_test_readiness != nullptr) {
        int r = velto_test_readiness(index_of(d));
        if (r >= static_cast<int>(Readiness::NotStarted) &&
            r <= static_cast<int>(Readiness::NotReady)) {
            return static_cast<Readiness>(r);
        }
    }
    return static_cast<Readiness>(g_readiness[index_of(d)].load());
}

void readiness_text(Device d, char *out, int size) {
    if (out == nullptr || size <= 0) return;
    std::lock_guard<std::mutex> guard(g_text_mutex);
    std::snprintf(out, static_cast<std::size_t>(size), "%s", g_text[index_of(d)]);
}

bool device_refused(Device d) {
    Readiness r = readiness(d);
    // A disabled device is refused where its line is closed (the entry would only write
    // into nothing); a host that opened the line itself keeps using it.
    return r == Readiness::NotReady || (r == Readiness::Disabled && device_port(d).port_fd < 0);
}

std::mutex &device_lock(Device d) {
    return g_locks[index_of(d)];
}

DeviceUse::DeviceUse(Device d) {
    if (device_refused(d)) return;
    lock_ = std::unique_lock<std::mutex>(device_lock(d));
}

}  // namespace velto
