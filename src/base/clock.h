// The clock that the library's waits and periods are measured on, and the one time
// budget of the library: every wait that has a duration (the card link's waits, a cash
// command's cap, the QR read's limit, the channel check's wait) is a Deadline. The time
// forms that show the wall clock are clock.cpp, declared in velto/base.h; it does not
// include this header (it is built with a 64-bit time_t, this header's users are not).
// Internal to the library.
//
// Every time limit and period (the QR read's limit, the watchdog's beat, the cash
// commands' waits, the pauses and line waits of the device exchanges) runs on
// CLOCK_MONOTONIC, which nobody sets: an NTP step or a technician setting the kiosk's time
// moves the wall clock, and a limit measured on it would stretch by the length of a step
// back or end at once on a step forward. The wall clock is read only for the texts that
// show the time (log stamps, reports, receipts and invoices).
#ifndef VELTO_SRC_BASE_CLOCK_H
#define VELTO_SRC_BASE_CLOCK_H

#include <sys/time.h>
#include <time.h>

#include <climits>

namespace velto {

// Whole seconds of the monotonic clock (time since boot; only differences mean anything).
inline long long monotonic_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec);
}

// A deadline on the monotonic clock: a budget's end. Waits ask it how much is left.
class Deadline {
  public:
    // Microseconds (milliseconds) on the monotonic clock since an arbitrary start (the
    // boot).
    static long long now_us() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    }
    static long long now_ms() { return now_us() / 1000; }

    // ms_from_now milliseconds from now.
    explicit Deadline(long long ms_from_now) : end_us_(now_us() + ms_from_now * 1000) {}
    // us microseconds from now.
    static Deadline after_us(long long us) { return Deadline(Micro{now_us() + us}); }
    // A limit counted in whole seconds of the monotonic clock, as a seconds count would be:
    // passed once `seconds` whole seconds have begun since the one now running, so it ends
    // between seconds - 1 and seconds from now (at once for 0 or less).
    static Deadline whole_seconds(long long seconds) {
        return Deadline(Micro{(monotonic_seconds() + seconds) * 1000000});
    }

    bool passed() const { return now_us() >= end_us_; }
    // Microseconds (milliseconds, rounded down) left, 0 once passed.
    long long left_us() const {
        const long long left = end_us_ - now_us();
        return left > 0 ? left : 0;
    }
    long long left_ms() const { return left_us() / 1000; }
    // The milliseconds left rounded up, for a readiness wait (poll) that must not end
    // before the deadline.
    int poll_ms() const {
        const long long ms = (left_us() + 999) / 1000;
        return ms < INT_MAX ? static_cast<int>(ms) : INT_MAX;
    }

  private:
    struct Micro {
        long long end_us;
    };
    explicit Deadline(Micro m) : end_us_(m.end_us) {}

    long long end_us_;
};

// A budget handed over as a timeval, at the edges where the library's exported state or
// trace has one: microseconds, and back.
inline long long timeval_us(const timeval &t) {
    return static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_usec;
}
inline timeval us_timeval(long long us) {
    timeval t{};
    t.tv_sec = static_cast<decltype(t.tv_sec)>(us / 1000000LL);
    t.tv_usec = static_cast<decltype(t.tv_usec)>(us % 1000000LL);
    return t;
}

}  // namespace velto

#endif
