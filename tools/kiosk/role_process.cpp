#include "role_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "account.h"
#include "kiosk.h"

extern char **environ;

namespace kiosk {

namespace {

bool wait_byte(int fd, char *c, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    return read(fd, c, 1) == 1;
}

}  // namespace

RoleProcess::RoleProcess(const char *role, std::vector<std::string> env, const std::string &console,
                         const RoleOptions &o) {
    int ready[2], to_parent[2], to_child[2];
    if (pipe(ready) != 0 || pipe(to_parent) != 0 || pipe(to_child) != 0) return;
    int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return;
    // Everything the child needs is prepared before the fork: between fork and exec it
    // makes system calls only (this process runs threads).
    env.push_back(std::string(kRoleEnv) + "=" + role);
    env.push_back(std::string(kAccountFdEnv) + "=" + std::to_string(kChildAccountFd));
    env.push_back(std::string(kReadyFdEnv) + "=" + std::to_string(kChildReadyFd));
    env.push_back(std::string(kT0Env) + "=" + std::to_string(account_t0()));
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "VELTO_", 6) != 0) envp.push_back(*e);
    }
    for (std::string &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, nullptr};
    const long max_fd = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    const int last_kept = o.control_fd >= 0 ? kChildControlFd : kChildReadyFd;

    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
        // Sources first moved out of the way of the target numbers.
        int acc = fcntl(account_fd(), F_DUPFD, 100);
        int rdy = fcntl(ready[1], F_DUPFD, 100);
        int con = fcntl(out, F_DUPFD, 100);
        int ctl = o.control_fd >= 0 ? fcntl(o.control_fd, F_DUPFD, 100) : 0;
        if (acc < 0 || rdy < 0 || con < 0 || ctl < 0) _exit(3);
        if (o.daemonise && setsid() < 0) _exit(3);
        if (o.own_netns && unshare(CLONE_NEWNET) != 0) _exit(3);
        char c = 'n';
        if (write(to_parent[1], &c, 1) != 1) _exit(3);
        if (read(to_child[0], &c, 1) != 1 || c != 'g') _exit(3);
        if (dup2(acc, kChildAccountFd) < 0 || dup2(rdy, kChildReadyFd) < 0 || dup2(con, 1) < 0 ||
            dup2(con, 2) < 0) {
            _exit(3);
        }
        if (o.control_fd >= 0 && dup2(ctl, kChildControlFd) < 0) _exit(3);
        for (int fd = last_kept + 1; fd < max_fd; ++fd) close(fd);
        execve(self, argv, envp.data());
        _exit(7);
    }
    close(out);
    close(ready[1]);
    close(to_parent[1]);
    close(to_child[0]);
    ready_fd_ = ready[0];
    char c = 0;
    bool ok = pid_ > 0 && wait_byte(to_parent[0], &c, 10000) && c == 'n';
    if (ok && o.network_setup) ok = o.network_setup(pid_);
    char go = ok ? 'g' : 'x';
    started_ = ok && write(to_child[1], &go, 1) == 1;
    close(to_parent[0]);
    close(to_child[1]);
}

RoleProcess::~RoleProcess() {
    if (ready_fd_ >= 0) close(ready_fd_);
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

bool RoleProcess::wait_ready(std::chrono::milliseconds timeout) {
    char c = 0;
    return started_ && wait_byte(ready_fd_, &c, static_cast<int>(timeout.count())) && c == 'r';
}

void RoleProcess::note_end(int status) {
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

bool RoleProcess::alive() {
    if (pid_ <= 0) return false;
    if (reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        note_end(status);
        return false;
    }
    return true;
}

int RoleProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    if (reaped_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            note_end(status);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

}  // namespace kiosk
