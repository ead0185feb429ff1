// The cash machine (APM role) as a process of its own for tests: the test binary is
// started again through the simulator's role launcher (fork, then exec, so the child
// inherits none of the parent's threads or locks) and, before any test, becomes the
// cash machine: log writer, the APM role's UDP endpoint (port 3001), the given acceptor
// lines, and then ruva_process_shared_apm until the test ends it.
#ifndef VELTO_TEST_APM_ROLE_H
#define VELTO_TEST_APM_ROLE_H

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/device_table.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/role_launcher.h"

namespace velto_test {

// Set in the started child: "<bill path>|<coin path>"; a path starting with '!' is a
// device that start-up left not ready (its line is not opened).
constexpr char kApmRoleEnv[] = "VELTO_TEST_APM_ROLE";
// Set in the started child: the descriptor to report ready on.
constexpr char kApmReadyEnv[] = "VELTO_TEST_APM_READY";

// Runs in the started child once the test program is up (see ApmRoleHook below);
// never returns there.
inline void become_apm_role_if_asked() {
    const char *spec = std::getenv(kApmRoleEnv);
    if (spec == nullptr) return;
    std::string s(spec);
    std::size_t a = s.find('|');
    if (a == std::string::npos) _exit(6);
    std::string bill = s.substr(0, a), coin = s.substr(a + 1);
    unsetenv(kApmRoleEnv);
    const bool bill_not_ready = !bill.empty() && bill[0] == '!';
    const bool coin_not_ready = !coin.empty() && coin[0] == '!';
    if (bill_not_ready) bill.erase(0, 1);
    if (coin_not_ready) coin.erase(0, 1);

    velto::set_device_path(velto::Device::Bill, bill.empty() ? "disable" : bill.c_str());
    velto::set_device_path(velto::Device::Coin, coin.empty() ? "disable" : coin.c_str());
    velto::set_device_enabled(velto::Device::Bill, !bill.empty());
    velto::set_device_enabled(velto::Device::Coin, !coin.empty());
    init_log();
    pthread_create(&write_log_handle, nullptr, write_log_task, nullptr);
    if (init_udp_apm() != 1) _exit(4);
    if (bill_not_ready) {
        velto_test::set_readiness(VELTO_DEVICE_BILL, VELTO_DEVICE_NOT_READY);
    } else if (velto::device_enabled(velto::Device::Bill) && bill_init(&Comport_bill) != 1) {
        _exit(5);
    }
    if (coin_not_ready) {
        velto_test::set_readiness(VELTO_DEVICE_COIN, VELTO_DEVICE_NOT_READY);
    } else if (velto::device_enabled(velto::Device::Coin) && coin_init(&Comport_coin) != 1) {
        _exit(5);
    }
    if (!velto_sim::RoleLauncher::report_ready(kApmReadyEnv)) _exit(3);
    unsetenv(kApmReadyEnv);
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

// The cash machine started as a process of its own; ready() once it serves.
class ApmRoleProcess {
  public:
    struct Options {
        std::string bill;  // device path of the bill acceptor, "" = disabled, "!path" = not
                           // ready since start-up (its line is left closed)
        std::string coin;  // of the coin acceptor
        // The child moves to a network namespace of its own before it starts, and waits
        // until network_setup (run here with the child's pid) has wired that namespace.
        bool own_netns = false;
        std::function<bool(pid_t)> network_setup;
    };

    explicit ApmRoleProcess(const Options &o) : launcher_(launch_options(o)) {
        ready_ = launcher_.started() && launcher_.wait_ready(std::chrono::seconds(30));
    }

    ApmRoleProcess(const ApmRoleProcess &) = delete;
    ApmRoleProcess &operator=(const ApmRoleProcess &) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return launcher_.pid(); }

    // Waits up to timeout for the child to end by itself: its exit status (0 to 255),
    // or -1 when it is still running (or ended by a signal).
    int wait_exit(std::chrono::milliseconds timeout) { return launcher_.wait_exit(timeout); }

  private:
    static velto_sim::RoleLauncher::Options launch_options(const Options &o) {
        velto_sim::RoleLauncher::Options l;
        velto_test::SelfCommand self;
        for (char **a = self.argv(); *a != nullptr; ++a) l.command.push_back(*a);
        l.env = {std::string(kApmRoleEnv) + "=" + o.bill + "|" + o.coin};
        l.ready_env = kApmReadyEnv;
        l.own_netns = o.own_netns;
        if (o.own_netns) l.network_setup = o.network_setup;
        l.start_timeout = std::chrono::seconds(30);
        return l;
    }

    velto_sim::RoleLauncher launcher_;
    bool ready_ = false;
};

}  // namespace velto_test

#endif
