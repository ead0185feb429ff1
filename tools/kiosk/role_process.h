// A role process of the simulated kiosk: this program started again with the role's
// environment, its console output in a file, the account on descriptor 3, the ready
// pipe on descriptor 4 and, when asked for, a control channel on descriptor 5.
#ifndef VELTO_KIOSK_ROLE_PROCESS_H
#define VELTO_KIOSK_ROLE_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

class RoleProcess {
  public:
    RoleProcess(const char *role, std::vector<std::string> env, const std::string &console,
                const RoleOptions &options);
    ~RoleProcess();
    RoleProcess(const RoleProcess &) = delete;
    RoleProcess &operator=(const RoleProcess &) = delete;

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }

    // Waits for the role's ready byte.
    bool wait_ready(std::chrono::milliseconds timeout);
    // Waits for the process to end; its exit status, or -1 when it did not end in time
    // (it is then killed) or was killed by a signal.
    int wait_exit(std::chrono::milliseconds timeout);
    // False once the process has ended; its end is then described by ended_how().
    bool alive();
    // "exit status N" or "killed by signal N (name)"; empty while it runs.
    const std::string &ended_how() const { return ended_how_; }

  private:
    void note_end(int status);

    pid_t pid_ = -1;
    int ready_fd_ = -1;
    bool started_ = false;
    bool reaped_ = false;
    int status_ = 0;
    std::string ended_how_;
};

}  // namespace kiosk

#endif
