// Log writer: write_log stamps and queues lines; a writer thread appends them to the
// log file every 50 ms, so device loops never wait for the disk.
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/clock.h"
#include "base/log_internal.h"
#include "base/paths.h"
#include "base/trace.h"
#include "velto/base.h"

char log_filename[300];
std::vector<std::string> log_data;
pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_t write_log_handle;

namespace {

// "[" + 23-character stamp + "]: " = 27 characters before the message; one line is
// built in 4096 characters, so a message may hold 4068 characters before its NUL.
constexpr std::size_t kLineSize = 4096;
constexpr std::size_t kStampSize = 24;
constexpr useconds_t kDrainPeriodUs = 50000;

// Bytes currently queued in log_data (guarded by log_mutex).
std::size_t g_queued_bytes = 0;
// Set when the process ends (guarded by log_mutex): log_data is about to be destroyed,
// and lines are appended to the file directly from then on.
bool g_queue_closed = false;
// Serialises the file appends of the writer thread, of log_flush and of the lines
// logged while the process ends, so that lines reach the file in the order they were
// queued. Trivially destructible: threads may still take it while the process ends.
std::mutex g_file_mutex;

// The stamp "yyyy-mm-dd hh:mm:ss.mmm", the same text get_detail_currenttime writes. The
// calendar part is converted and formatted once a second (per thread) and the
// milliseconds are put after it by hand: write_log runs many times a second on the
// device loops, and the conversion and formatting of the whole stamp on each call were
// half of its cost. A calendar part that is not 19 characters (a year past 9999) is
// left to get_detail_currenttime.
void stamp_now(char *stamp) {
    constexpr std::size_t kCalendarLen = 19;  // "yyyy-mm-dd hh:mm:ss"
    thread_local time_t cached_second = -1;
    thread_local char calendar[kStampSize];
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != cached_second) {
        std::tm tm{};
        time_t secs = ts.tv_sec;
        localtime_r(&secs, &tm);
        int n = std::snprintf(calendar, sizeof calendar, "%04d-%02d-%02d %02d:%02d:%02d",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec);
        cached_second = n == static_cast<int>(kCalendarLen) ? ts.tv_sec : -1;
    }
    if (cached_second != ts.tv_sec) {
        get_detail_currenttime(stamp);
        return;
    }
    const int ms = static_cast<int>(ts.tv_nsec / 1000000);
    std::memcpy(stamp, calendar, kCalendarLen);
    stamp[kCalendarLen] = '.';
    stamp[kCalendarLen + 1] = static_cast<char>('0' + ms / 100);
    stamp[kCalendarLen + 2] = static_cast<char>('0' + ms / 10 % 10);
    stamp[kCalendarLen + 3] = static_cast<char>('0' + ms % 10);
    stamp[kCalendarLen + 4] = '\0';
}

// "[" + stamp + "]: " + message, cut to the line's 4096 characters with its NUL (as
// snprintf would cut it). The length of the line.
std::size_t format_line(char *line, const char *message) {
    char stamp[kStampSize];
    stamp_now(stamp);
    const std::size_t stamp_len = std::strlen(stamp);
    std::size_t used = 0;
    line[used++] = '[';
    std::memcpy(line + used, stamp, stamp_len);
    used += stamp_len;
    std::memcpy(line + used, "]: ", 3);
    used += 3;
    const std::size_t room = kLineSize - 1 - used;
    const std::size_t len = strnlen(message, room);
    std::memcpy(line + used, message, len);
    used += len;
    line[used] = '\0';
    return used;
}

// Once the queue holds more than its cap, drops the oldest lines down to 15/16 of the
// cap. Taking lines off the front moves every line behind them, so they go in one batch
// of about 256 KiB rather than one per call: a host that keeps logging while the log
// folder is gone then pays that move once every few thousand lines, not on each line.
// Caller holds log_mutex.
void enforce_cap() {
    if (g_queued_bytes <= velto::kLogQueueCapBytes) return;
    const std::size_t low_mark = velto::kLogQueueCapBytes - velto::kLogQueueCapBytes / 16;
    std::size_t drop = 0;
    while (drop < log_data.size() && g_queued_bytes > low_mark) {
        g_queued_bytes -= log_data[drop].size();
        ++drop;
    }
    log_data.erase(log_data.begin(), log_data.begin() + static_cast<std::ptrdiff_t>(drop));
}

// Takes every queued line out of log_data. Caller holds log_mutex.
std::vector<std::string> take_queue() {
    std::vector<std::string> lines;
    lines.swap(log_data);
    g_queued_bytes = 0;
    return lines;
}

// The log file opened for appending (created when missing), or null. Caller holds
// g_file_mutex. Not inherited by the programs the library starts.
FILE *open_log_file() {
    if (log_filename[0] == '\0') return nullptr;
    return std::fopen(log_filename, "a+e");
}

void write_and_close(FILE *f, const std::vector<std::string> &lines) {
    for (const auto &l : lines) std::fwrite(l.data(), 1, l.size(), f);
    (void)std::fclose(f);  // the log is best effort: there is no one to tell
}

// Appends lines to the log file now. Caller holds g_file_mutex.
void append_lines(const std::vector<std::string> &lines) {
    FILE *f = open_log_file();
    if (f != nullptr) write_and_close(f, lines);
}

// Ends the queue when the process ends: what is queued goes to the file, and lines
// logged afterwards (by threads that still run) are appended directly. Defined after
// log_data in this file, so it is destroyed first: the log writer, the watchdog and the
// host's threads never touch a destroyed queue.
struct QueueCloser {
    QueueCloser() = default;
    QueueCloser(const QueueCloser &) = delete;
    QueueCloser &operator=(const QueueCloser &) = delete;
    ~QueueCloser() {
        std::lock_guard<std::mutex> file_lock(g_file_mutex);
        pthread_mutex_lock(&log_mutex);
        std::vector<std::string> lines = take_queue();
        g_queue_closed = true;
        pthread_mutex_unlock(&log_mutex);
        append_lines(lines);
    }
} g_queue_closer;

// One drain: appends the queued lines to the log file. False when the file could not
// be opened (the lines stay queued). With nothing queued the file is not opened at all:
// an idle kiosk's writer then costs one wake-up a cycle and no file-system work (the
// open and close of every cycle were a third of its CPU time).
bool drain_once() {
    std::lock_guard<std::mutex> file_lock(g_file_mutex);
    pthread_mutex_lock(&log_mutex);
    const bool nothing = g_queue_closed || log_data.empty();
    pthread_mutex_unlock(&log_mutex);
    if (nothing) return true;
    FILE *f = open_log_file();
    if (f == nullptr) return false;
    pthread_mutex_lock(&log_mutex);
    std::vector<std::string> lines;
    if (!g_queue_closed) lines = take_queue();
    pthread_mutex_unlock(&log_mutex);
    write_and_close(f, lines);
    return true;
}

}  // namespace

namespace velto {

void log_flush() {
    drain_once();
}

void write_logf(const char *fmt, ...) {
    char message[kLineSize];
    va_list ap;
    va_start(ap, fmt);
    // va_start is above; the analyser loses it through the std:: name.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    write_log(message);
}

void RateLimitedLog::note(const char *prefix, const char *what) {
    const long long now = Deadline::now_ms() / 1000;
    if (last_ >= 0 && now == last_) {
        ++suppressed_;
        return;
    }
    write_logf("%s: %s (%lu more since the last line)\n", prefix, what, suppressed_);
    last_ = now;
    suppressed_ = 0;
}

}  // namespace velto

int init_log() {
    char stamp[kStampSize];
    get_detail_currenttime_for_bcd(stamp);
    char relative[64];
    std::snprintf(relative, sizeof relative, "log/log_%s.dat", stamp);
    std::lock_guard<std::mutex> file_lock(g_file_mutex);
    if (!velto::data_path(log_filename, sizeof log_filename, relative)) return -1;
    FILE *f = std::fopen(log_filename, "we");
    if (f == nullptr) return -1;
    return std::fclose(f) == 0 ? 0 : -1;
}

void write_log(char *message) {
    char line[kLineSize];
    pthread_mutex_lock(&log_mutex);
    // The stamp is taken under the lock, so stamps in the file never go backwards.
    const std::size_t len = format_line(line, message != nullptr ? message : "");
    const bool closed = g_queue_closed;
    if (!closed) {
        log_data.emplace_back(line, len);
        g_queued_bytes += log_data.back().size();
        enforce_cap();
    }
    pthread_mutex_unlock(&log_mutex);
    if (closed) {
        // The process is ending: the queue is gone, the line goes to the file now.
        std::lock_guard<std::mutex> file_lock(g_file_mutex);
        append_lines({line});
    }
    // The console echo: never waits for a console that stopped reading.
    velto::trace_text(line);
}

void print_log(char *message) {
    char line[kLineSize];
    format_line(line, message != nullptr ? message : "");
    velto::trace_text(line);
}

void *write_log_task(void *) {
    char ok[] = "[U], write_log_task Ok\n";
    write_log(ok);
    for (;;) {
        // A log folder that cannot be written leaves the lines queued (bounded by the
        // cap) and is tried again on the next cycle instead of in a tight loop.
        drain_once();
        usleep(kDrainPeriodUs);
    }
    return nullptr;
}
