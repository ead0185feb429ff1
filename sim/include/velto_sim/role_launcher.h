// A role of the kiosk (the cash machine, or the kiosk application's host program) as a
// process of its own: a program, usually this one, started again with the role's
// environment, optionally in a network namespace of its own that this process wires up
// before the role goes on. The child reports on a ready pipe once it is up.
//
//   RoleLauncher::Options o;
//   o.env = {"VELTO_DATA_ROOT=/tmp/apm"};
//   o.ready_env = "MY_ROLE_READY";       // the child calls report_ready("MY_ROLE_READY")
//   o.own_netns = true;
//   o.network_setup = [](pid_t pid) { return velto_sim::wire_lan(pid, link); };
//   RoleLauncher role(o);
//   role.started() && role.wait_ready(std::chrono::seconds(30));
//
// The process is started with fork and exec, so that the child inherits none of this
// process's threads or locks: between the two it makes system calls only.
#ifndef VELTO_SIM_ROLE_LAUNCHER_H
#define VELTO_SIM_ROLE_LAUNCHER_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velto_sim {

class RoleLauncher {
  public:
    struct Options {
        // The program and its arguments; this program again (/proc/self/exe) when empty.
        std::vector<std::string> command;
        // Added to the environment passed on.
        std::vector<std::string> env;
        // Variables of this process's environment whose names start with this prefix are
        // not passed on ("": every variable is).
        std::string drop_env_prefix;
        // File that takes the child's standard output and error (truncated, or appended
        // to with console_append); "": this process's own.
        std::string console;
        bool console_append = false;
        // Descriptors handed on: {descriptor here, its number in the child (3 to 99)}.
        std::vector<std::pair<int, int>> pass_fds;
        // The child's end of the ready pipe: its number in the child (3 to 99), and the
        // environment variable that tells the child that number ("": none set).
        int ready_fd = 3;
        std::string ready_env;
        // Every other descriptor above the highest handed-on one is closed in the child.
        bool close_other_fds = false;
        // The child moves to a network namespace of its own before it goes on.
        bool own_netns = false;
        // Runs in this process, with the child's pid, once the child has its namespace;
        // the child goes on only when it returns true.
        std::function<bool(pid_t)> network_setup;
        // The child starts a session of its own, without a controlling terminal, as a
        // program started by the kiosk's service manager runs.
        bool daemonise = false;
        // How long the child may take to reach the point where it waits for
        // network_setup.
        std::chrono::milliseconds start_timeout{10000};
    };

    explicit RoleLauncher(const Options &options);
    // Kills the process (SIGKILL) unless it has ended and been reaped.
    ~RoleLauncher();
    RoleLauncher(const RoleLauncher &) = delete;
    RoleLauncher &operator=(const RoleLauncher &) = delete;

    // True once the child runs on (its namespace wired, when asked for).
    bool started() const { return started_; }
    pid_t pid() const { return pid_; }

    // Waits for the role's ready byte.
    bool wait_ready(std::chrono::milliseconds timeout);
    // Waits up to timeout for the process to end by itself: its exit status (0 to 255),
    // or -1 when it is still running (it is left running) or was killed by a signal.
    int wait_exit(std::chrono::milliseconds timeout);
    // False once the process has ended; its end is then described by ended_how().
    bool alive();
    // "exit status N" or "killed by signal N (name)"; empty while it runs.
    const std::string &ended_how() const { return ended_how_; }

    // In the started child: writes the ready byte on the descriptor that the
    // environment variable env_name names, and closes it. True when written, or when
    // the variable is not set (the program was not started by a launcher).
    static bool report_ready(const char *env_name);

  private:
    void note_end(int status);

    pid_t pid_ = -1;
    int ready_fd_ = -1;
    bool started_ = false;
    bool reaped_ = false;
    int status_ = 0;
    std::string ended_how_;
};

}  // namespace velto_sim

#endif
