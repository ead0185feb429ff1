// write_log: cost per call against the floor (formatting the same stamped line into a
// buffer), and the lines per second the writer thread sustains into the log file.
// Standard output goes to /dev/null; figures go to standard error.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "velto_api.h"
#include "velto_sim/data_root.h"

using velto_bench::now_ns;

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

int main() {
    velto_sim::DataRoot root;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    init_log();
    pthread_create(&write_log_handle, nullptr, write_log_task, nullptr);

    char message[] = "coin_polling: rx_data= 90 5 12 3 a0\n";
    constexpr int kCalls = 200000;

    // Floor: the stamp and the formatted line, nothing else.
    std::vector<double> floor_ns;
    floor_ns.reserve(kCalls);
    char line[4096];
    for (int i = 0; i < kCalls; ++i) {
        auto t0 = now_ns();
        char stamp[24];
        get_detail_currenttime(stamp);
        std::snprintf(line, sizeof line, "[%s]: %s", stamp, message);
        floor_ns.push_back(static_cast<double>(now_ns() - t0));
    }

    std::vector<double> call_ns;
    call_ns.reserve(kCalls);
    // What this thread hands to write() (wchar) and sends to storage (write_bytes), and
    // what the whole process sends to storage, around the calls.
    std::fflush(stdout);
    long long wchar0 = io_counter("/proc/thread-self/io", "wchar");
    long long disk0 = io_counter("/proc/thread-self/io", "write_bytes");
    long long proc_disk0 = io_counter("/proc/self/io", "write_bytes");
    auto start = now_ns();
    for (int i = 0; i < kCalls; ++i) {
        auto t0 = now_ns();
        write_log(message);
        call_ns.push_back(static_cast<double>(now_ns() - t0));
    }
    // Wait until the writer has drained everything into the file.
    for (;;) {
        pthread_mutex_lock(&log_mutex);
        bool empty = log_data.empty();
        pthread_mutex_unlock(&log_mutex);
        if (empty) break;
        usleep(1000);
    }
    double seconds = static_cast<double>(now_ns() - start) / 1e9;
    std::fflush(stdout);
    long long wchar = io_counter("/proc/thread-self/io", "wchar") - wchar0;
    long long disk = io_counter("/proc/thread-self/io", "write_bytes") - disk0;
    long long proc_disk = io_counter("/proc/self/io", "write_bytes") - proc_disk0;
    // Every call echoes its stamped line, "[" + 23-character stamp + "]: " + message.
    long long echoed =
        static_cast<long long>(kCalls) * (27 + static_cast<long long>(std::strlen(message)));

    double floor_med = velto_bench::percentile(floor_ns, 0.5);
    double med = velto_bench::percentile(call_ns, 0.5);
    double p99 = velto_bench::percentile(call_ns, 0.99);
    char m[128], t[128];
    std::snprintf(m, sizeof m, "median %.0f ns, p99 %.0f ns", med, p99);
    std::snprintf(t, sizeof t, "median <= 3 x floor (%.0f ns)", floor_med);
    velto_bench::report("1. write_log per call", m, t, med <= 3 * floor_med);
    std::snprintf(m, sizeof m, "%lld B written beyond the echo, %lld B to disk", wchar - echoed,
                  disk);
    velto_bench::report("1. file I/O in the caller of write_log", m, "none",
                        wchar == echoed && disk == 0);
    std::snprintf(m, sizeof m, "%.0f lines/s (%lld B to disk)", kCalls / seconds, proc_disk);
    velto_bench::report("1. log writer throughput into the file", m, "(figure)", true);
    return 0;
}
