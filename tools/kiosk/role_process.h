// A role process of the simulated kiosk: this program started again with the role's
// environment, its console output in a file, the account on descriptor 3, the ready
// pipe on descriptor 4 and, when asked for, a control channel on descriptor 5.
#ifndef VELTO_KIOSK_ROLE_PROCESS_H
#define VELTO_KIOSK_ROLE_PROCESS_H

#include <sys/types.h>

#include <functional>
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
};

// The role `role` ("apm", "host", "soak-host") with `env` added to this process's
// environment (less its VELTO_ variables) and its console written to the file `console`.
class RoleProcess : public velto_sim::RoleLauncher {
  public:
    RoleProcess(const char *role, std::vector<std::string> env, const std::string &console,
                const RoleOptions &options);
};

}  // namespace kiosk

#endif
