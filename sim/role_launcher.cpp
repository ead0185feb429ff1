/*
 * Starts a child process, by default this same executable, with a chosen environment, descriptors
 * remapped to fixed numbers, and optionally a console file, a new session and its own network
 * namespace. A two-pipe handshake makes the child stop after setsid and unshare and send 'n'. The
 * parent then runs network_setup with the child's pid and answers 'g' or 'x', and only 'g' lets
 * the child exec. Later the child signals readiness through report_ready, which writes 'r' to the
 * descriptor named in an environment variable. wait_ready reads that byte on the parent side.
 * alive and wait_exit reap the child without blocking, and the destructor kills and reaps a child
 * not yet reaped.
 */
#include "velto_sim/role_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char **environ;

namespace velto_sim {

namespace {

// Descriptors are moved here first in the child, out of the way of the numbers they
// take in the end.
constexpr int kParkedFd = 100;

bool wait_byte(int fd, char *c, long long timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // Caps the timeout at one day so the conversion to poll's int cannot overflow. A closed writer
    // gives a read of 0, which counts as failure.
    if (poll(&p, 1, static_cast<int>(std::min<long long>(timeout_ms, 24L * 3600 * 1000))) <= 0)
        return false;
    return read(fd, c, 1) == 1;
}

void close_pair(int fds[2]) {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    fds[0] = fds[1] = -1;
}

}  // namespace

RoleLauncher::RoleLauncher(const Options &o) {
    int ready[2] = {-1, -1}, to_parent[2] = {-1, -1}, to_child[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(to_parent, O_CLOEXEC) != 0 ||
        pipe2(to_child, O_CLOEXEC) != 0) {
        close_pair(ready);
        close_pair(to_parent);
        close_pair(to_child);
        // Any pipe failure returns before forking, with the pipes already made closed.
        return;
    }
    int console = -1;
    if (!o.console.empty()) {
        console =
            open(o.console.c_str(),
                 O_WRONLY | O_CREAT | (o.console_append ? O_APPEND : O_TRUNC) | O_CLOEXEC, 0644);
        if (console < 0) {
            close_pair(ready);
            close_pair(to_parent);
            close_pair(to_child);
            return;
        }
    }

    // Everything the child needs is prepared before the fork: between fork and exec it
    // makes system calls only (this process may run threads).
    std::vector<std::string> env = o.env;
    if (!o.ready_env.empty()) env.push_back(o.ready_env + "=" + std::to_string(o.ready_fd));
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e) {
        // Inherited variables beginning with drop_env_prefix are left out. The variables from
        // o.env follow the inherited ones.
        if (o.drop_env_prefix.empty() ||
            std::strncmp(*e, o.drop_env_prefix.c_str(), o.drop_env_prefix.size()) != 0)
            envp.push_back(*e);
    }
    for (std::string &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> command = o.command;
    // /proc/self/exe runs this same program again.
    if (command.empty()) command.push_back("/proc/self/exe");
    std::vector<char *> argv;
    for (std::string &a : command) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // {descriptor here, number in the child}; the parked copies are filled in the child.
    std::vector<std::pair<int, int>> moves = o.pass_fds;
    moves.emplace_back(ready[1], o.ready_fd);
    if (console >= 0) {
        moves.emplace_back(console, 1);
        moves.emplace_back(console, 2);
    }
    std::vector<int> parked(moves.size(), -1);
    int last_kept = 2;
    // last_kept is the highest number the child must keep. For ready_fd 5 with a console on 1 and
    // 2, descriptors from 6 upward are closed.
    for (const auto &m : moves) last_kept = std::max(last_kept, m.second);
    const long max_fd = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    const bool own_netns = o.own_netns, daemonise = o.daemonise;
    const bool close_others = o.close_other_fds;

    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
        for (std::size_t i = 0; i < moves.size(); ++i) {
            // Every source is first copied to 100 or above. A move like 5→3 then cannot overwrite
            // a later source that is 3. The copies are close-on-exec, so they vanish at exec.
            parked[i] = fcntl(moves[i].first, F_DUPFD_CLOEXEC, kParkedFd);
            // Exit code 3 means set-up in the child failed, and 7 means execve failed.
            if (parked[i] < 0) _exit(3);
        }
        if (daemonise && setsid() < 0) _exit(3);
        if (own_netns && unshare(CLONE_NEWNET) != 0) _exit(3);
        char c = 'n';
        if (write(to_parent[1], &c, 1) != 1) _exit(3);
        // The child stops here until the parent has finished network set-up. Any answer but 'g'
        // ends it.
        if (read(to_child[0], &c, 1) != 1 || c != 'g') _exit(3);
        // dup2 leaves the new descriptor open across exec; the parked copies close there.
        for (std::size_t i = 0; i < moves.size(); ++i) {
            if (dup2(parked[i], moves[i].second) < 0) _exit(3);
        }
        if (close_others) {
            for (int fd = last_kept + 1; fd < max_fd; ++fd) close(fd);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(7);
    }
    if (console >= 0) close(console);
    // Closing the parent's copy of the write end lets wait_ready see end-of-file when the child
    // exits without reporting.
    close(ready[1]);
    close(to_parent[1]);
    close(to_child[0]);
    ready_fd_ = ready[0];
    char c = 0;
    bool ok = pid_ > 0 && wait_byte(to_parent[0], &c, o.start_timeout.count()) && c == 'n';
    if (ok && o.network_setup) ok = o.network_setup(pid_);
    if (pid_ > 0) {
        char go = ok ? 'g' : 'x';
        // 'x' makes the waiting child exit with 3. started_ stays false, so wait_ready fails at
        // once.
        started_ = ok && write(to_child[1], &go, 1) == 1;
    }
    close(to_parent[0]);
    close(to_child[1]);
}

RoleLauncher::~RoleLauncher() {
    if (ready_fd_ >= 0) close(ready_fd_);
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

bool RoleLauncher::wait_ready(std::chrono::milliseconds timeout) {
    char c = 0;
    // Only the byte 'r' counts as ready.
    return started_ && wait_byte(ready_fd_, &c, timeout.count()) && c == 'r';
}

void RoleLauncher::note_end(int status) {
    reaped_ = true;
    status_ = status;
    char text[96];
    if (WIFEXITED(status)) {
        std::snprintf(text, sizeof text, "exit status %d", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        std::snprintf(text, sizeof text, "killed by signal %d (%s)", WTERMSIG(status),
                      strsignal(WTERMSIG(status)));
    } else {
        std::snprintf(text, sizeof text, "ended (status %#x)", static_cast<unsigned>(status));
    }
    ended_how_ = text;
}

bool RoleLauncher::alive() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    // A finished child is reaped here, and its status is kept for wait_exit and ended_how_.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        note_end(status);
        return false;
    }
    return true;
}

// Polls every 20 ms. Returns the exit code, or -1 on timeout or when the child ended other than by
// exiting.
int RoleLauncher::wait_exit(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && !reaped_) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            note_end(status);
            break;
        }
        if (std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool RoleLauncher::report_ready(const char *env_name) {
    const char *value = std::getenv(env_name);
    // Without the variable, the process was not started through this handshake and counts as
    // ready.
    if (value == nullptr) return true;
    char *end = nullptr;
    long fd = std::strtol(value, &end, 10);
    // The value must be a whole decimal number from 0 to 65535.
    if (end == value || *end != '\0' || fd < 0 || fd > 65535) return false;
    char c = 'r';
    bool ok = write(static_cast<int>(fd), &c, 1) == 1;
    // The descriptor is closed after writing, so readiness can be reported only once.
    close(static_cast<int>(fd));
    return ok;
}

}  // namespace velto_sim
