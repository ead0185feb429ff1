// The clock that the library's waits and periods are measured on, and the one time
// budget of the library. Internal to the library.
//
// Every time limit and period (the QR read's limit, the watchdog's beat, the cash
// commands' waits, the pauses and line waits of the device exchanges) runs on
// CLOCK_MONOTONIC, which nobody sets: an NTP step or a technician setting the kiosk's time
// moves the wall clock, and a limit measured on it would stretch by the length of a step
// back or end at once on a step forward. The wall clock is read only for the texts that
// show the time (log stamps, reports, receipts and invoices).
#ifndef VELTO_SRC_BASE_CLOCK_H
#define VELTO_SRC_BASE_CLOCK_H

#include <time.h>

namespace velto {

// Whole seconds of the monotonic clock (time since boot; only differences mean anything).
inline long long monotonic_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec);
}

// A deadline on the monotonic clock.
class Deadline {
  public:
    // Milliseconds on the monotonic clock since an arbitrary start (the boot).
    static long long now_ms();

    explicit Deadline(long long ms_from_now) : end_ms_(now_ms() + ms_from_now) {}
    bool passed() const { return now_ms() >= end_ms_; }
    // Milliseconds left, 0 once passed.
    long long left_ms() const {
        const long long left = end_ms_ - now_ms();
        return left > 0 ? left : 0;
    }

  private:
    long long end_ms_;
};

}  // namespace velto

#endif
