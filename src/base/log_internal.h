// Log writer internals shared inside the library.
#ifndef VELTO_SRC_BASE_LOG_INTERNAL_H
#define VELTO_SRC_BASE_LOG_INTERNAL_H

#include <cstddef>

namespace velto {

// Writes every queued line to the log file now, in order. Called on the paths that end
// the process, so that their last lines are not lost.
void log_flush();

// Upper bound of the bytes the queue holds while the log file cannot be written; the
// oldest lines are dropped beyond it.
constexpr std::size_t kLogQueueCapBytes = 4u << 20;

// Formats a line as write_log does and returns it, for callers that need write_log's
// arguments to be formatted first (printf-style).
void write_logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One log line per second at most for a kind of unwanted traffic, with the number of
// events not logged since the previous line, so a flood cannot fill the log.
class RateLimitedLog {
  public:
    // Logs "<prefix>: <what> (<n> more since the last line)\n" when a line is due.
    void note(const char *prefix, const char *what);

  private:
    long long last_ = -1;  // the monotonic second of the last line, -1 for none
    unsigned long suppressed_ = 0;
};

}  // namespace velto

#endif
