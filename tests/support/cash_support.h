// Helpers of the cash-device tests: the log lines the library queued, and small waits.
#ifndef VELTO_TEST_CASH_SUPPORT_H
#define VELTO_TEST_CASH_SUPPORT_H

#include <pthread.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "velto_api.h"

namespace velto_test {

// The messages queued for the log file (stamps removed), oldest first.
inline std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    pthread_mutex_lock(&log_mutex);
    for (const std::string &l : log_data) {
        std::size_t cut = l.find("]: ");
        out.push_back(cut == std::string::npos ? l : l.substr(cut + 3));
    }
    pthread_mutex_unlock(&log_mutex);
    return out;
}

inline void clear_log() {
    pthread_mutex_lock(&log_mutex);
    log_data.clear();
    pthread_mutex_unlock(&log_mutex);
}

// True when a queued message equals `message` exactly (newline included).
inline bool logged(const std::string &message) {
    for (const std::string &m : log_messages()) {
        if (m == message) return true;
    }
    return false;
}

// Lets bytes written by a model travel through the pseudo-terminal.
inline void settle(int ms = 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace velto_test

#endif
