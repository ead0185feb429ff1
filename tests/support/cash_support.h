// Helpers of the cash-device tests: small waits. The log helpers (logged, log_messages,
// clear_log) are in test_support.h.
#ifndef VELTO_TEST_CASH_SUPPORT_H
#define VELTO_TEST_CASH_SUPPORT_H

#include <chrono>
#include <thread>

#include "test_support.h"

namespace velto_test {

// Lets bytes written by a model travel through the pseudo-terminal.
inline void settle(int ms = 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace velto_test

#endif
