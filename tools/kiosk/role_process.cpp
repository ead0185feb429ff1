#include "role_process.h"

#include "account.h"
#include "kiosk.h"

namespace kiosk {

namespace {

velto_sim::RoleLauncher::Options launch_options(const char *role, std::vector<std::string> env,
                                                const std::string &console, const RoleOptions &o) {
    velto_sim::RoleLauncher::Options l;
    env.push_back(std::string(kRoleEnv) + "=" + role);
    env.push_back(std::string(kAccountFdEnv) + "=" + std::to_string(kChildAccountFd));
    env.push_back(std::string(kT0Env) + "=" + std::to_string(account_t0()));
    l.env = std::move(env);
    l.drop_env_prefix = "VELTO_";
    l.console = console;
    l.pass_fds.emplace_back(account_fd(), kChildAccountFd);
    if (o.control_fd >= 0) l.pass_fds.emplace_back(o.control_fd, kChildControlFd);
    l.ready_fd = kChildReadyFd;
    l.ready_env = kReadyFdEnv;
    l.close_other_fds = true;
    l.own_netns = o.own_netns;
    l.network_setup = o.network_setup;
    l.daemonise = o.daemonise;
    return l;
}

}  // namespace

RoleProcess::RoleProcess(const char *role, std::vector<std::string> env, const std::string &console,
                         const RoleOptions &o)
    : velto_sim::RoleLauncher(launch_options(role, std::move(env), console, o)) {}

}  // namespace kiosk
