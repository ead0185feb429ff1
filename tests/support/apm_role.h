// The cash machine (APM role) as a process of its own for tests: the test binary is
// started again (fork, then exec of /proc/self/exe, so the child inherits none of the
// parent's threads or locks) and, before main, becomes the cash machine: log writer,
// the APM role's UDP endpoint (port 3001), the given acceptor lines, and then
// ruva_process_shared_apm until the test ends it.
#ifndef VELTO_TEST_APM_ROLE_H
#define VELTO_TEST_APM_ROLE_H

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/devices.h"
#include "test_support.h"
#include "velto_api.h"

extern char **environ;

namespace velto_test {

// Set in the started child: "<bill path>|<coin path>|<fd to report ready on>".
constexpr char kApmRoleEnv[] = "VELTO_TEST_APM_ROLE";

// Runs in the started child once the test program is up (see ApmRoleHook below);
// never returns there.
inline void become_apm_role_if_asked() {
    const char *spec = std::getenv(kApmRoleEnv);
    if (spec == nullptr) return;
    std::string s(spec);
    std::size_t a = s.find('|'), b = s.find('|', a + 1);
    if (a == std::string::npos || b == std::string::npos) _exit(6);
    std::string bill = s.substr(0, a), coin = s.substr(a + 1, b - a - 1);
    int ready_fd = std::atoi(s.c_str() + b + 1);
    unsetenv(kApmRoleEnv);

    velto::set_device_path(velto::Device::Bill, bill.empty() ? "disable" : bill.c_str());
    velto::set_device_path(velto::Device::Coin, coin.empty() ? "disable" : coin.c_str());
    velto::set_device_enabled(velto::Device::Bill, !bill.empty());
    velto::set_device_enabled(velto::Device::Coin, !coin.empty());
    init_log();
    pthread_create(&write_log_handle, nullptr, write_log_task, nullptr);
    if (init_udp_apm() != 1) _exit(4);
    if (velto::device_enabled(velto::Device::Bill) && bill_init(&Comport_bill) != 1) _exit(5);
    if (velto::device_enabled(velto::Device::Coin) && coin_init(&Comport_coin) != 1) _exit(5);
    char c = 'r';
    if (write(ready_fd, &c, 1) != 1) _exit(3);
    close(ready_fd);
    ruva_process_shared_apm();
    _exit(0);
}

// Hooked in as a test environment, so that it runs after every static object of the
// program (the simulator's included) is constructed and before any test.
class ApmRoleHook : public ::testing::Environment {
  public:
    void SetUp() override { become_apm_role_if_asked(); }
};
inline ::testing::Environment *const apm_role_hook =
    ::testing::AddGlobalTestEnvironment(new ApmRoleHook);

class ApmRoleProcess {
  public:
    struct Options {
        std::string bill;  // device path of the bill acceptor, "" = disabled
        std::string coin;  // of the coin acceptor
        // The child moves to a network namespace of its own before it starts, and waits
        // until network_setup (run here with the child's pid) has wired that namespace.
        bool own_netns = false;
        std::function<bool(pid_t)> network_setup;
    };

    explicit ApmRoleProcess(Options o) {
        int to_parent[2], to_child[2];
        if (pipe(to_parent) != 0 || pipe(to_child) != 0) return;
        // Everything the child needs is prepared before the fork: between fork and exec
        // it only makes system calls.
        std::string spec = std::string(kApmRoleEnv) + "=" + o.bill + "|" + o.coin + "|" +
                           std::to_string(to_parent[1]);
        std::vector<char *> env;
        for (char **e = environ; *e != nullptr; ++e) env.push_back(*e);
        env.push_back(const_cast<char *>(spec.c_str()));
        env.push_back(nullptr);
        velto_test::SelfCommand self;
        const bool own_netns = o.own_netns;

        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            close(to_parent[0]);
            close(to_child[1]);
            if (own_netns && unshare(CLONE_NEWNET) != 0) _exit(3);
            char c = 'n';
            if (write(to_parent[1], &c, 1) != 1) _exit(3);
            if (read(to_child[0], &c, 1) != 1 || c != 'g') _exit(3);
            close(to_child[0]);
            execve(self.path(), self.argv(), env.data());
            _exit(7);
        }
        close(to_parent[1]);
        close(to_child[0]);
        char c = 0;
        bool ok = wait_byte(to_parent[0], &c) && c == 'n';
        if (ok && own_netns && o.network_setup) ok = o.network_setup(pid_);
        char go = ok ? 'g' : 'x';
        ok = ok && write(to_child[1], &go, 1) == 1;
        ready_ = ok && wait_byte(to_parent[0], &c) && c == 'r';
        close(to_parent[0]);
        close(to_child[1]);
    }

    ~ApmRoleProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    ApmRoleProcess(const ApmRoleProcess &) = delete;
    ApmRoleProcess &operator=(const ApmRoleProcess &) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

    // Waits up to timeout for the child to end by itself: its exit status (0 to 255),
    // or -1 when it is still running (or ended by a signal).
    int wait_exit(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

  private:
    static bool wait_byte(int fd, char *c) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return false;
        return read(fd, c, 1) == 1;
    }

    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace velto_test

#endif
