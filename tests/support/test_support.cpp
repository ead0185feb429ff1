#include "test_support.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "velto_api.h"

namespace velto_test {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n - 3;  // ".", ".." and the directory's own descriptor
}

SelfCommand::SelfCommand() : program_("/proc/self/exe") {
#ifdef VELTO_TEST_EMULATOR
    // Under the emulator /proc/self/exe reads as the emulated program's path.
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        path[n] = '\0';
        program_ = path;
        emulator_ = VELTO_TEST_EMULATOR;
        argv_.push_back(&emulator_[0]);
    }
#endif
    argv_.push_back(&program_[0]);
    argv_.push_back(nullptr);
}

long long upper_ms(long long ms) {
    const char *e = std::getenv("VELTO_TEST_EMULATED");
    return (e != nullptr && e[0] == '1') ? ms * 4 + 2000 : ms;
}

long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

int run_in_child(const std::function<void()> &fn) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        std::exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

bool logged(const std::string &message) {
    pthread_mutex_lock(&log_mutex);
    bool found = false;
    for (const auto &line : log_data) {
        std::size_t at = line.find("]: ");
        if (at != std::string::npos && line.compare(at + 3, std::string::npos, message) == 0) {
            found = true;
            break;
        }
    }
    pthread_mutex_unlock(&log_mutex);
    return found;
}

}  // namespace velto_test
