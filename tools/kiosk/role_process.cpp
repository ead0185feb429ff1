/*
 * Builds the launch options for the simulated kiosk's child processes and finds the cash machine
 * program. A role process runs with three variables naming its role, account descriptor and start
 * time added to the given environment, the account descriptor moved to 3, an optional control
 * channel at 5 and the ready pipe at 4. The cash machine gets an explicit command line, its ready
 * descriptor as an argument, and no account or control descriptor. Every other descriptor is
 * closed in the child.
 */
#include "role_process.h"

#include <unistd.h>

#include <cstdlib>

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
    l.console_append = o.console_append;
    // Each pair is (this process's descriptor, the child's number): the account moves to 3.
    l.pass_fds.emplace_back(account_fd(), kChildAccountFd);
    if (o.control_fd >= 0) l.pass_fds.emplace_back(o.control_fd, kChildControlFd);
    l.ready_fd = kChildReadyFd;
    l.ready_env = kReadyFdEnv;
    // Any descriptor not listed in pass_fds is closed in the child.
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

std::string RoleProcess::cash_machine_program() {
    constexpr char kName[] = "velto-cash-machine";
#ifdef VELTO_CASH_MACHINE_BUILT
    if (access(VELTO_CASH_MACHINE_BUILT, X_OK) == 0) return VELTO_CASH_MACHINE_BUILT;
#endif
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<std::size_t>(n));
        // Keeps the directory with its trailing slash, e.g. "/opt/kiosk/velto-kiosk" gives
        // "/opt/kiosk/".
        dir.erase(dir.find_last_of('/') + 1);
        if (access((dir + kName).c_str(), X_OK) == 0) return dir + kName;
    }
    const char *path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string dir = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        // Empty PATH entries are skipped, so "/usr/bin::/bin" tries only /usr/bin and /bin, never
        // the current directory.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + kName;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::unique_ptr<RoleProcess> RoleProcess::cash_machine(const std::string &data_root,
                                                       std::vector<std::string> env,
                                                       const std::string &console,
                                                       const RoleOptions &o) {
    velto_sim::RoleLauncher::Options l;
    // The ready descriptor is told on the command line, not through ready_env as for a role.
    l.command = {cash_machine_program(), "--data-root", data_root, "--ready-fd",
                 std::to_string(kChildReadyFd)};
    l.env = std::move(env);
    l.drop_env_prefix = "VELTO_";
    l.console = console;
    l.console_append = o.console_append;
    l.ready_fd = kChildReadyFd;
    l.close_other_fds = true;
    l.own_netns = o.own_netns;
    l.network_setup = o.network_setup;
    l.daemonise = o.daemonise;
    // The private constructor is out of reach of std::make_unique, hence the plain new.
    return std::unique_ptr<RoleProcess>(new RoleProcess(l));
}

}  // namespace kiosk
