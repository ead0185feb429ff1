// Log writer: write_log stamps and queues lines; a writer thread appends them to the
// log file every 50 ms, so device loops never wait for the disk.
#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log_internal.h"
#include "base/paths.h"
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
// Serialises the file appends of the writer thread and of log_flush, so that lines
// reach the file in the order they were queued.
std::mutex g_file_mutex;
bool g_atexit_registered = false;

void format_line(char *line, const char *message) {
    char stamp[kStampSize];
    get_detail_currenttime(stamp);
    std::snprintf(line, kLineSize, "[%s]: %s", stamp, message);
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

// One drain: appends the queued lines to the log file. False when the file could not
// be opened (the lines stay queued).
bool drain_once() {
    std::lock_guard<std::mutex> file_lock(g_file_mutex);
    if (log_filename[0] == '\0') return false;
    FILE *f = std::fopen(log_filename, "a+");
    if (f == nullptr) return false;
    pthread_mutex_lock(&log_mutex);
    std::vector<std::string> lines = take_queue();
    pthread_mutex_unlock(&log_mutex);
    for (const auto &l : lines) std::fwrite(l.data(), 1, l.size(), f);
    (void)std::fclose(f);  // the log is best effort: there is no one to tell
    return true;
}

void flush_at_exit() {
    velto::log_flush();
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

}  // namespace velto

int init_log() {
    char stamp[kStampSize];
    get_detail_currenttime_for_bcd(stamp);
    char relative[64];
    std::snprintf(relative, sizeof relative, "log/log_%s.dat", stamp);
    std::lock_guard<std::mutex> file_lock(g_file_mutex);
    if (!velto::data_path(log_filename, sizeof log_filename, relative)) return -1;
    FILE *f = std::fopen(log_filename, "w");
    // Lines still queued when the process ends (the start-up failure paths exit right
    // after logging) are written by this handler.
    if (!g_atexit_registered) {
        g_atexit_registered = std::atexit(flush_at_exit) == 0;
    }
    if (f == nullptr) return -1;
    return std::fclose(f) == 0 ? 0 : -1;
}

void write_log(char *message) {
    char line[kLineSize];
    pthread_mutex_lock(&log_mutex);
    format_line(line, message != nullptr ? message : "");
    std::fputs(line, stdout);
    log_data.emplace_back(line);
    g_queued_bytes += log_data.back().size();
    enforce_cap();
    pthread_mutex_unlock(&log_mutex);
}

void print_log(char *message) {
    char line[kLineSize];
    format_line(line, message != nullptr ? message : "");
    std::fputs(line, stdout);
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
