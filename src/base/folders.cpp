// Files and per-day folders under the kiosk's data folders: whether a path exists, and
// the folder of today (created when missing) that the card result files go into.

// On the 32-bit board stat() fails for a file whose size or times do not fit 32 bits
// unless the C library is asked for its 64-bit forms. (Feature macros of the C library:
// their reserved names are the point.)
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64  // NOLINT(bugprone-reserved-identifier)
#endif
#ifndef _TIME_BITS
#define _TIME_BITS 64  // NOLINT(bugprone-reserved-identifier)
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "base/log_internal.h"
#include "velto/base.h"

namespace {

// Runs argv without a shell (the path may hold any character) and waits for it.
void run_quiet(const char *const argv[]) {
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    if (pid > 0) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

}  // namespace

int check_file_exist(char *path) {
    struct stat st {};
    return stat(path, &st) == 0 ? 1 : 0;
}

void get_datecode_path_name(char *base, char *out) {
    char day[8];
    get_time_yymmdd(day);
    // Callers provide 300 characters, the library's path length.
    std::snprintf(out, 300, "%s/%s", base, day);
    if (check_file_exist(out) == 1) return;
    // Create the folder directly; a kiosk whose data root belongs to another user falls
    // back to sudo, as deployed.
    if (mkdir(out, 0755) == 0) {
        chmod(out, 0755);
    } else {
        const char *mk[] = {"sudo", "mkdir", out, nullptr};
        run_quiet(mk);
        const char *ch[] = {"sudo", "chmod", "755", out, nullptr};
        run_quiet(ch);
    }
    velto::write_logf("create folder %s\n", out);
}
