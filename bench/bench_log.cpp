// write_log: cost per call in the caller's thread against the floor (stamping and
// formatting the same line into a buffer, the cheapest way) and, when built with spdlog, against
// spdlog's synchronous file logger and its asynchronous logger with a file sink, all logging the
// same line text ("[yyyy-mm-dd hh:mm:ss.mmm]: " and the message) into files of their own.
// The four take turns in one run: each round every one logs a burst of lines, in an
// order that rotates from round to round, so that all see the same machine load. After
// each burst the program waits until the whole burst is in its file (spdlog's loggers
// are flushed then, as a host would flush them), which gives the lines per second that
// reach the file.
//
// write_log also echoes each line to standard output, which goes to /dev/null here; the
// caller's own I/O counters (/proc/thread-self/io) show that it writes nothing but that
// echo and nothing to disk. Figures go to standard error.
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "velto_api.h"
#include "velto_sim/data_root.h"

#ifdef VELTO_BENCH_WITH_SPDLOG
#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

using velto_bench::now_ns;

namespace {

constexpr int kRounds = 10;
// Lines per burst: 20 000 lines of 64 bytes stay well inside write_log's 4 MiB queue
// cap, so that the writer never drops a line between two of its 50 ms cycles.
constexpr int kBurst = 20000;

// A counter of an I/O accounting file (/proc/thread-self/io, /proc/self/io).
long long io_counter(const char *file, const char *name) {
    FILE *f = std::fopen(file, "r");
    if (f == nullptr) return -1;
    char key[64];
    long long value = -1, v = 0;
    while (std::fscanf(f, "%63[^:]: %lld\n", key, &v) == 2) {
        if (std::strcmp(key, name) == 0) value = v;
    }
    std::fclose(f);
    return value;
}

long long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// One way of logging the line: its per-call times and its bursts' lines per second.
struct Contestant {
    Contestant(std::string n, std::function<void()> c, std::string f = "",
               std::function<void()> fl = nullptr)
        : name(std::move(n)), call(std::move(c)), file(std::move(f)), flush(std::move(fl)) {}

    std::string name;
    std::function<void()> call;  // logs the line once
    std::string file;            // where the lines go; empty for the floor
    std::function<void()> flush;
    std::vector<double> call_ns;
    std::vector<double> lines_per_s;
    bool all_reached = true;

    double median() const { return velto_bench::percentile(call_ns, 0.5); }
    double p99() const { return velto_bench::percentile(call_ns, 0.99); }
};

}  // namespace

int main() {
    velto_sim::DataRoot root;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    init_log();
    pthread_create(&write_log_handle, nullptr, write_log_task, nullptr);

    char message[] = "coin_polling: rx_data= 90 5 12 3 a0\n";
    // Every line: "[" + 23-character stamp + "]: " + message.
    const long long line_bytes = 27 + static_cast<long long>(std::strlen(message));
    // Let the writer's first line ("write_log_task Ok") reach the file.
    usleep(200000);

    std::vector<Contestant> all;
    char line[4096];
    // The floor: the stamp and the formatted line, nothing else, done the cheapest way
    // (the calendar part converted once a second, the milliseconds and the text copied
    // in by hand).
    time_t floor_second = -1;
    char calendar[32] = {};
    all.push_back({"floor", [&] {
                       timespec ts{};
                       clock_gettime(CLOCK_REALTIME, &ts);
                       if (ts.tv_sec != floor_second) {
                           std::tm tm{};
                           localtime_r(&ts.tv_sec, &tm);
                           std::strftime(calendar, sizeof calendar, "%Y-%m-%d %H:%M:%S", &tm);
                           floor_second = ts.tv_sec;
                       }
                       const int ms = static_cast<int>(ts.tv_nsec / 1000000);
                       line[0] = '[';
                       std::memcpy(line + 1, calendar, 19);
                       line[20] = '.';
                       line[21] = static_cast<char>('0' + ms / 100);
                       line[22] = static_cast<char>('0' + ms / 10 % 10);
                       line[23] = static_cast<char>('0' + ms % 10);
                       std::memcpy(line + 24, "]: ", 3);
                       std::size_t len = strnlen(message, sizeof line - 28);
                       std::memcpy(line + 27, message, len);
                       line[27 + len] = '\0';
                   }});
    all.push_back({"write_log", [&] { write_log(message); }, log_filename, nullptr});
    // The same line formatted the plain way: get_detail_currenttime and snprintf.
    all.push_back({"snprintf line", [&] {
                       char stamp[24];
                       get_detail_currenttime(stamp);
                       std::snprintf(line, sizeof line, "[%s]: %s", stamp, message);
                   }});
#ifdef VELTO_BENCH_WITH_SPDLOG
    // The same stamp and text; the message carries its own newline.
    const char *pattern = "[%Y-%m-%d %H:%M:%S.%e]: %v";
    const spdlog::string_view_t text(message, std::strlen(message));
    auto sync_logger = spdlog::basic_logger_mt("sync", root.file("spdlog_sync.log"), true);
    sync_logger->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, ""));
    // spdlog's defaults: a queue of 8192 messages, one worker thread, and a caller that
    // waits when the queue is full.
    spdlog::init_thread_pool(8192, 1);
    auto async_logger = spdlog::basic_logger_mt<spdlog::async_factory>(
        "async", root.file("spdlog_async.log"), true);
    async_logger->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, ""));
    all.push_back({"spdlog sync", [&] { sync_logger->info(text); }, root.file("spdlog_sync.log"),
                   [&] { sync_logger->flush(); }});
    all.push_back({"spdlog async", [&] { async_logger->info(text); }, root.file("spdlog_async.log"),
                   [&] { async_logger->flush(); }});
#endif
    for (auto &c : all) c.call_ns.reserve(static_cast<std::size_t>(kRounds) * kBurst);

    // What the caller of write_log hands to write() (wchar) and sends to storage
    // (write_bytes), summed over its bursts.
    long long wl_wchar = 0, wl_disk = 0;
    const std::size_t n = all.size();
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t k = 0; k < n; ++k) {
            Contestant &c = all[(k + static_cast<std::size_t>(round)) % n];
            const bool is_write_log = c.name == "write_log";
            const long long size0 = c.file.empty() ? 0 : file_size(c.file);
            std::fflush(stdout);
            long long wchar0 = is_write_log ? io_counter("/proc/thread-self/io", "wchar") : 0;
            long long disk0 = is_write_log ? io_counter("/proc/thread-self/io", "write_bytes") : 0;
            const auto start = now_ns();
            for (int i = 0; i < kBurst; ++i) {
                auto t0 = now_ns();
                c.call();
                c.call_ns.push_back(static_cast<double>(now_ns() - t0));
            }
            if (is_write_log) {
                std::fflush(stdout);
                wl_wchar += io_counter("/proc/thread-self/io", "wchar") - wchar0;
                wl_disk += io_counter("/proc/thread-self/io", "write_bytes") - disk0;
            }
            if (c.file.empty()) continue;
            if (c.flush) c.flush();
            // Until the whole burst is in the file (5 s at most).
            const long long want = size0 + kBurst * line_bytes;
            const auto give_up = start + 5000000000LL;
            long long size = file_size(c.file);
            while (size < want && now_ns() < give_up) {
                usleep(200);
                size = file_size(c.file);
            }
            if (size < want) c.all_reached = false;
            c.lines_per_s.push_back(kBurst / (static_cast<double>(now_ns() - start) / 1e9));
        }
    }

    const Contestant &floor = all[0];
    const Contestant &wl = all[1];
    char m[200], t[128];
    const Contestant &plain = all[2];
    std::snprintf(m, sizeof m, "median %.0f ns, p99 %.0f ns (floor %.0f ns: %.2fx)", wl.median(),
                  wl.p99(), floor.median(), wl.median() / floor.median());
    velto_bench::report("1. write_log per call", m, "median <= 2 x floor",
                        wl.median() <= 2 * floor.median());
    std::snprintf(m, sizeof m, "median %.0f ns (write_log %.2fx)", plain.median(),
                  wl.median() / plain.median());
    velto_bench::report("1. same line by get_detail_currenttime+snprintf", m, "(figure)", true);
    // Every call echoes its stamped line.
    const long long echoed = static_cast<long long>(kRounds) * kBurst * line_bytes;
    std::snprintf(m, sizeof m, "%lld B written beyond the echo, %lld B to disk", wl_wchar - echoed,
                  wl_disk);
    velto_bench::report("1. file I/O in the caller of write_log", m, "none",
                        wl_wchar == echoed && wl_disk == 0);
    for (std::size_t k = 3; k < n; ++k) {
        const Contestant &c = all[k];
        std::snprintf(m, sizeof m, "median %.0f ns, p99 %.0f ns", c.median(), c.p99());
        velto_bench::report("1. " + c.name + " per call", m, "(reference)", true);
        std::snprintf(m, sizeof m, "%.2f (median), %.2f (p99)", wl.median() / c.median(),
                      wl.p99() / c.p99());
        const bool is_sync = c.name == "spdlog sync";
        velto_bench::report("1. write_log / " + c.name + " in the caller", m,
                            is_sync ? "median ratio <= 1" : "(figure)",
                            !is_sync || wl.median() <= c.median());
    }
    for (std::size_t k = 1; k < n; ++k) {
        const Contestant &c = all[k];
        if (c.file.empty()) continue;
        std::snprintf(m, sizeof m, "%.0f lines/s (median of %d bursts of %d)%s",
                      velto_bench::percentile(c.lines_per_s, 0.5), kRounds, kBurst,
                      c.all_reached ? "" : ", SOME LINES MISSING");
        std::snprintf(t, sizeof t, "(figure)");
        velto_bench::report("1. " + c.name + " lines reaching the file", m, t, c.all_reached);
    }
    std::fflush(nullptr);
    // The log writer never ends; leave without destroying what it uses.
    _exit(0);
}
