// The cash machine (APM role) as a process of its own for tests: a forked child that
// starts the log writer and the APM role's UDP endpoint (port 3001), opens the given
// acceptor lines and runs ruva_process_shared_apm until the test ends it.
#ifndef VELTO_TEST_APM_ROLE_H
#define VELTO_TEST_APM_ROLE_H

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "velto_api.h"

namespace velto_test {

class ApmRoleProcess {
  public:
    struct Options {
        std::string bill;  // device path of the bill acceptor, "" = disabled
        std::string coin;  // of the coin acceptor
        // The child moves to a network namespace of its own before it opens its socket,
        // and waits until network_setup (run in the parent with the child's pid) has
        // wired that namespace.
        bool own_netns = false;
        std::function<bool(pid_t)> network_setup;
    };

    explicit ApmRoleProcess(Options o) : opts_(std::move(o)) {
        int to_parent[2], to_child[2];
        if (pipe(to_parent) != 0 || pipe(to_child) != 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            close(to_parent[0]);
            close(to_child[1]);
            run_child(to_parent[1], to_child[0]);
            _exit(0);
        }
        close(to_parent[1]);
        close(to_child[0]);
        char c = 0;
        bool ok = wait_byte(to_parent[0], &c) && c == 'n';
        if (ok && opts_.own_netns && opts_.network_setup) ok = opts_.network_setup(pid_);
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

  private:
    static bool wait_byte(int fd, char *c) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return false;
        return read(fd, c, 1) == 1;
    }

    void run_child(int to_parent, int from_parent) {
        if (opts_.own_netns && unshare(CLONE_NEWNET) != 0) _exit(3);
        char c = 'n';
        if (write(to_parent, &c, 1) != 1) _exit(3);
        if (read(from_parent, &c, 1) != 1 || c != 'g') _exit(3);

        std::snprintf(config + 50 * 8, 50, "%s",
                      opts_.bill.empty() ? "disable" : opts_.bill.c_str());
        std::snprintf(config + 50 * 9, 50, "%s",
                      opts_.coin.empty() ? "disable" : opts_.coin.c_str());
        enable_com[4] = opts_.bill.empty() ? 0 : 1;
        enable_com[5] = opts_.coin.empty() ? 0 : 1;
        init_log();
        pthread_create(&write_log_handle, nullptr, write_log_task, nullptr);
        if (init_udp_apm() != 1) _exit(4);
        if (enable_com[4] != 0 && bill_init(&Comport_bill) != 1) _exit(5);
        if (enable_com[5] != 0 && coin_init(&Comport_coin) != 1) _exit(5);
        c = 'r';
        if (write(to_parent, &c, 1) != 1) _exit(3);
        close(to_parent);
        close(from_parent);
        ruva_process_shared_apm();
    }

    Options opts_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace velto_test

#endif
