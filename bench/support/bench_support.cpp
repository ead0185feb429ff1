/*
 * Holds the helpers shared by the benchmark programs. It gives a percentile taken from a sorted
 * copy of the samples, the process's CPU time from getrusage, and a single re-run of the program
 * inside new namespaces, marked by an environment variable. It also writes the report line to
 * stderr and, when asked, appends it to a file.
 */
#include "bench_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velto_bench {

double percentile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // The index rounds down. With 15000 samples, q = 0.99 gives 0.99 × 14999 = 14849.01, so
    // element 14849 of the sorted copy is returned.
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return samples[i];
}

double process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

namespace {
constexpr const char kInNamespaces[] = "VELTO_BENCH_IN_NS";
}

bool in_namespaces() {
    return std::getenv(kInNamespaces) != nullptr;
}

void reexec_in_namespaces(bool own_pids, bool own_mounts) {
    if (in_namespaces()) return;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    // unshare makes the mounts of a new mount namespace private: nothing mounted there
    // is seen outside.
    std::string flags = "-n";
    if (own_mounts) flags += " -m";
    if (own_pids) flags += " -p -f";
    std::string probe = "unshare " + flags + " true 2>/dev/null";
    // This dry run uses the same unshare flags. When it fails, for lack of permission or of
    // unshare itself, the program carries on in the namespaces it already has.
    if (std::system(probe.c_str()) != 0) return;
    // Flushed before exec, because exec would discard whatever stdio still holds in its buffers.
    std::fflush(nullptr);
    // The variable makes in_namespaces() true in the re-run, so the re-run does not exec again. $0
    // is this program's own path.
    const char *script = "ip link set lo up && VELTO_BENCH_IN_NS=1 exec \"$0\"";
    const char *argv[12];
    int argc = 0;
    argv[argc++] = "unshare";
    argv[argc++] = "-n";
    if (own_mounts) argv[argc++] = "-m";
    if (own_pids) {
        argv[argc++] = "-p";
        argv[argc++] = "-f";
    }
    argv[argc++] = "sh";
    argv[argc++] = "-c";
    argv[argc++] = script;
    argv[argc++] = self;
    argv[argc] = nullptr;
    execvp("unshare", const_cast<char *const *>(argv));
}

void report(const std::string &name, const std::string &measured, const std::string &target,
            bool met) {
    char line[512];
    std::snprintf(line, sizeof line, "%-44s %-34s target: %-30s %s\n", name.c_str(),
                  measured.c_str(), target.c_str(), met ? "MET" : "MISSED");
    std::fputs(line, stderr);
    if (const char *path = std::getenv("VELTO_BENCH_REPORT")) {
        if (FILE *f = std::fopen(path, "a")) {
            std::fputs(line, f);
            std::fclose(f);
        }
    }
}

}  // namespace velto_bench
