// A role process of the simulated kiosk: this program started again with the role's
// environment, its console output in a file, the account on descriptor 3, the ready
// pipe on descriptor 4 and, when asked for, a control channel on descriptor 5; or the
// cash machine, the velto-cash-machine program with its ready pipe on descriptor 4.
#ifndef VELTO_KIOSK_ROLE_PROCESS_H
#define VELTO_KIOSK_ROLE_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velto_sim/role_launcher.h"

namespace kiosk {

// Descriptors of a role process after its start.
constexpr int kChildAccountFd = 3;
constexpr int kChildReadyFd = 4;
constexpr int kChildControlFd = 5;

struct RoleOptions {
    bool own_netns = false;  // the role gets a network namespace of its own
    // Runs in this process once the child has its namespace, before the child goes on.
    std::function<bool(pid_t)> network_setup;
    // The child's end of a control channel, passed on as descriptor 5 (-1: none).
    int control_fd = -1;
    // The child starts a session of its own, without a controlling terminal, as a host
    // program started by the kiosk's service manager runs.
    bool daemonise = false;
    // The console file is added to (a restarted role), not truncated.
    bool console_append = false;
};

// The role `role` ("host", "soak-host") with `env` added to this process's environment
// (less its VELTO_ variables) and its console written to the file `console`.
class RoleProcess : public velto_sim::RoleLauncher {
  public:
    RoleProcess(const char *role, std::vector<std::string> env, const std::string &console,
                const RoleOptions &options);

    // The cash machine: the velto-cash-machine program with the data root `data_root`,
    // reporting ready on its --ready-fd once its devices are up. The same environment,
    // namespace and console as a role of this program; no account descriptor (the
    // program writes only its console and log).
    static std::unique_ptr<RoleProcess> cash_machine(const std::string &data_root,
                                                     std::vector<std::string> env,
                                                     const std::string &console,
                                                     const RoleOptions &options);

    // Where the velto-cash-machine program is: the one of this build tree, else the one
    // next to this program, else the first in PATH ("" when there is none).
    static std::string cash_machine_program();

  private:
    explicit RoleProcess(const velto_sim::RoleLauncher::Options &o) : velto_sim::RoleLauncher(o) {}
};

}  // namespace kiosk

#endif
