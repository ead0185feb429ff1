#include "velto_sim/lan.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <thread>

namespace velto_sim {

namespace {

bool run(const std::string &cmd) {
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

bool wire_lan(pid_t peer, const LanLink &l) {
    const std::string pid = std::to_string(peer);
    const std::string prefix = "/" + std::to_string(l.prefix);
    return run("ip link add " + l.local_if + " type veth peer name " + l.peer_if + " netns " +
               pid) &&
           run("ip addr add " + l.local_addr + prefix + " dev " + l.local_if + " && ip link set " +
               l.local_if + " up") &&
           run("nsenter -t " + pid + " -n sh -c 'ip link set lo up && ip addr add " + l.peer_addr +
               prefix + " dev " + l.peer_if + " && ip link set " + l.peer_if + " up'");
}

bool loopback_up() {
    return run("ip link set lo up");
}

bool run_in_netns(pid_t pid, const std::function<void()> &fn) {
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    bool entered = false;
    std::exception_ptr error;
    // A namespace is entered per thread: a thread of its own keeps the caller where it is.
    std::thread t([&] {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (!entered) return;
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    });
    t.join();
    if (error) std::rethrow_exception(error);
    return entered;
}

}  // namespace velto_sim
