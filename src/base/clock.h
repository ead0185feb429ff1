// The one time budget of the library: a deadline on the monotonic clock, which neither an
// NTP step nor a technician setting the date can move. The wall clock is only for texts
// that show the time. Internal to the library.
#ifndef VELTO_SRC_BASE_CLOCK_H
#define VELTO_SRC_BASE_CLOCK_H

namespace velto {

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
