// Idle cost of the kiosk application's side (main role) with every device disabled: the
// CPU time of the log writer and the watchdog threads, the CPU time of any process they
// start, and how many processes are started per watchdog report (none: the disk-usage
// word is read with statfs).
//
// The program runs itself in a network namespace of its own (the main role binds UDP
// 2001 and the PMS listener 3001) and in a process-id namespace of its own, where
// process ids are handed out one after the other: the difference between the ids of two
// probe children is the number of processes started in between.
//
// Measured over VELTO_BENCH_IDLE_SECONDS (20 by default) and scaled to one minute.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "velto_api.h"
#include "velto_sim/data_root.h"
#include "velto_sim/pms_listener.h"

namespace {

double thread_cpu_seconds(pthread_t thread) {
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0) return -1;
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double children_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Starts and reaps one child that exits at once; its process id.
pid_t probe_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace

int main() {
    velto_bench::reexec_in_namespaces(true);
    bool own_pids = velto_bench::in_namespaces() && getpid() == 1;

    int seconds = 20;
    if (const char *s = std::getenv("VELTO_BENCH_IDLE_SECONDS"))
        seconds = std::max(5, std::atoi(s));

    auto root = std::make_unique<velto_sim::DataRoot>();
    root->write_config(velto_sim::DevicePaths{});  // every device "disable"
    velto_sim::PmsListener pms;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    ruva_init_api();  // about 10 s: its two 5 s start-up pauses
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past the start-up lines

    double log0 = thread_cpu_seconds(write_log_handle);
    double dog0 = thread_cpu_seconds(watchdog_handle);
    double kids0 = children_cpu_seconds();
    std::size_t reports0 = pms.with_flag("watchdog").size();
    pid_t pid0 = own_pids ? probe_pid() : 0;
    auto t0 = velto_bench::now_ns();

    std::this_thread::sleep_for(std::chrono::seconds(seconds));

    pid_t pid1 = own_pids ? probe_pid() : 0;
    double wall = static_cast<double>(velto_bench::now_ns() - t0) / 1e9;
    double log_cpu = thread_cpu_seconds(write_log_handle) - log0;
    double dog_cpu = thread_cpu_seconds(watchdog_handle) - dog0;
    double kids_cpu = children_cpu_seconds() - kids0;
    std::size_t reports = pms.with_flag("watchdog").size() - reports0;

    const double per_minute = 60.0 / wall;
    char m[160], name[96];
    std::snprintf(name, sizeof name, "2. idle main role, %d s scaled to 1 min", seconds);
    std::snprintf(m, sizeof m, "log writer %.1f ms, watchdog %.1f ms", log_cpu * 1e3 * per_minute,
                  dog_cpu * 1e3 * per_minute);
    velto_bench::report(name, m, "(CPU per minute, figure)", true);

    double threads_share = (log_cpu + dog_cpu) / wall * 100.0;
    double all_share = (log_cpu + dog_cpu + kids_cpu) / wall * 100.0;
    std::snprintf(m, sizeof m, "%.3f %% (with processes started %.3f %%)", threads_share,
                  all_share);
    velto_bench::report("2. idle main role, share of one core", m, "<= 0.15 % of one core",
                        all_share <= 0.15);

    double reports_pm = static_cast<double>(reports) * per_minute;
    if (own_pids && pid0 > 0 && pid1 > pid0) {
        double started = static_cast<double>(pid1 - pid0 - 1);
        double per_report = reports > 0 ? started / static_cast<double>(reports) : started;
        std::snprintf(m, sizeof m, "%.0f/min, %.0f reports/min, %.1f per report",
                      started * per_minute, reports_pm, per_report);
        velto_bench::report("2. idle main role, processes started", m, "none",
                            reports > 0 && started == 0);
    } else {
        std::snprintf(m, sizeof m, "not counted (no process-id namespace), %.0f reports/min",
                      reports_pm);
        velto_bench::report("2. idle main role, processes started", m, "none", false);
    }
    std::fflush(nullptr);
    root.reset();
    // The background threads never end; leave without running the globals' destructors
    // under them.
    _exit(0);
}
