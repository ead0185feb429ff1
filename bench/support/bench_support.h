// Small helpers of the benchmark programs: timing, percentiles and the report line.
#ifndef VELTO_BENCH_SUPPORT_H
#define VELTO_BENCH_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velto_bench {

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Value at fraction q (0..1) of the sorted samples.
double percentile(std::vector<double> samples, double q);

// CPU time (user + system) of this process, in seconds.
double process_cpu_seconds();

// Runs this program again inside a network namespace of its own with loopback up (and a
// process-id namespace of its own too when own_pids is set, a mount namespace of its own
// when own_mounts is set), so that the library's fixed UDP ports do not collide with
// anything else on the machine. Returns only when that is not possible or already done;
// then in_namespaces() tells which.
void reexec_in_namespaces(bool own_pids, bool own_mounts = false);
bool in_namespaces();

// One figure of the report: name, measured value with unit, target, and whether it is
// met. Printed as one aligned line and appended to $VELTO_BENCH_REPORT when set.
void report(const std::string &name, const std::string &measured, const std::string &target,
            bool met);

}  // namespace velto_bench

#endif
