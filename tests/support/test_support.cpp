/*
 * Implements the shared test helpers: polling waits, per-device readiness overrides that the
 * library reads through an exported C hook, readers of the library's log queue, helpers that fork,
 * spawn or run shell pipelines, and a re-run of this test program under libfaketime whose wall
 * clock the test steps. The readiness array is process-wide: set_readiness writes a slot,
 * velto_test_readiness reads it, and reset_readiness returns every slot to -1. SteppedClockChild
 * writes its offset file before it forks, and after reaping a child it unlinks that child's
 * libfaketime semaphore and shared memory.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "velto_api.h"

// The process environment, handed to posix_spawnp as is and filtered to build a stepped-clock
// child's environment.
extern char **environ;

namespace {

// The readiness each device shows the library (-1: its own state), for the seam below.
std::atomic<int> g_readiness[VELTO_DEVICE_COUNT] = {{-1}, {-1}, {-1}, {-1}, {-1},
                                                    {-1}, {-1}, {-1}, {-1}};

}  // namespace

// The library's readiness seam (base/device_state.h): a device set by set_readiness.
extern "C" int velto_test_readiness(int device) {
    // An out-of-range device reads as -1, so the library keeps its own state for it.
    if (device < 0 || device >= VELTO_DEVICE_COUNT) return -1;
    return g_readiness[device].load();
}

namespace velto_test {

void set_readiness(int device, int state) {
    // Out-of-range device numbers are ignored rather than reported.
    if (device >= 0 && device < VELTO_DEVICE_COUNT) g_readiness[device].store(state);
}

void reset_readiness() {
    for (auto &r : g_readiness) r.store(-1);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened gives an empty string.
    ss << in.rdbuf();
    return ss.str();
}

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts; a zero timeout still evaluates cond once.
    return cond();
}

int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    // With only descriptors 0, 1 and 2 open, the listing holds six entries, so this returns 3.
    return n - 3;  // ".", ".." and the directory's own descriptor
}

SelfCommand::SelfCommand() : program_("/proc/self/exe") {
#ifdef VELTO_TEST_EMULATOR
    // Under the emulator /proc/self/exe reads as the emulated program's path.
    char path[4096];
    // readlink does not add a NUL, so one byte is kept free and the terminator is written at
    // path[n].
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        path[n] = '\0';
        program_ = path;
        emulator_ = VELTO_TEST_EMULATOR;
        // The emulator comes first, so path() names it and the test program becomes its first
        // argument.
        argv_.push_back(&emulator_[0]);
    }
#endif
    argv_.push_back(&program_[0]);
    // execve needs argv to end with a null pointer.
    argv_.push_back(nullptr);
}

long long upper_ms(long long ms) {
    const char *e = std::getenv("VELTO_TEST_EMULATED");
    // For example, 3000 ms becomes 14000 ms under emulation.
    return (e != nullptr && e[0] == '1') ? ms * 4 + 2000 : ms;
}

long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

int run_in_child(const std::function<void()> &fn) {
    // Flushing before the fork keeps buffered output from being written twice, once by each
    // process.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        // exit, not _exit: the child's atexit handlers run and its stdio buffers are flushed.
        std::exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    pthread_mutex_lock(&log_mutex);
    for (const std::string &l : log_data) {
        // Everything up to and including the first "]: " is the stamp; a line without one is kept
        // whole.
        std::size_t cut = l.find("]: ");
        out.push_back(cut == std::string::npos ? l : l.substr(cut + 3));
    }
    pthread_mutex_unlock(&log_mutex);
    return out;
}

void clear_log() {
    pthread_mutex_lock(&log_mutex);
    log_data.clear();
    pthread_mutex_unlock(&log_mutex);
}

bool logged(const std::string &message) {
    for (const std::string &m : log_messages()) {
        if (m == message) return true;
    }
    return false;
}

std::string shell_output(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string openssl_aes(const std::string &key_hex, const std::string &plain) {
    static const char kIvBase64[] = "q7RmX2vLc9TzN4bWp0EhYg==";  // the e-invoice's fixed IV
    // openssl enc takes the IV as hex, so the Base64 constant is decoded and dumped with od, with
    // spaces and newlines stripped.
    std::string iv_hex = shell_output(std::string("printf '%s\\n' '") + kIvBase64 +
                                      "' | openssl base64 -d | od -An -tx1 | tr -d ' \\n'");
    // plain is placed inside single quotes in the shell line; -A keeps the Base64 output on one
    // line.
    return shell_output("printf '%s' '" + plain + "' | openssl enc -aes-128-cbc -K " + key_hex +
                        " -iv " + iv_hex + " -base64 -A");
}

std::string run_program(const std::vector<std::string> &argv, int *status) {
    *status = -1;
    if (argv.empty()) return "";
    int out[2];
    if (pipe(out) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output is the pipe's write end and its standard error is /dev/null.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The child closes the read end, so only the parent holds it.
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its write end; otherwise read would never see end of file after the child
    // exits.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, n);
    close(out[0]);
    int st = -1;
    if (rc == 0) waitpid(pid, &st, 0);
    *status = rc == 0 ? st : -1;
    return text;
}

namespace {

// Names the job of a child started by SteppedClockChild.
constexpr char kChildJobEnv[] = "VELTO_TEST_CHILD_JOB";

// libfaketime's thread-safe build (the library runs several threads), where Debian's
// libfaketime package puts it for this build's architecture.
#ifdef VELTO_LIBFAKETIME
constexpr char kLibfaketime[] = VELTO_LIBFAKETIME;
#else
// With no configured path the name is empty, and unavailable() reports libfaketime as missing.
constexpr char kLibfaketime[] = "";
#endif

bool starts_with(const char *text, const std::string &head) {
    return std::strncmp(text, head.c_str(), head.size()) == 0;
}

}  // namespace

std::string SteppedClockChild::unavailable() {
#ifdef VELTO_TEST_EMULATOR
    return "the preloaded libfaketime would reach the emulator, not the test program";
#else
    if (kLibfaketime[0] == '\0' || access(kLibfaketime, R_OK) != 0) {
        return std::string("libfaketime (") + kLibfaketime +
               ") is missing: scripts/install-deps installs it";
    }
    return "";
#endif
}

SteppedClockChild::SteppedClockChild(const std::string &job, const std::string &dir)
    : offset_file_(dir + "/faketime.rc") {
    // Written before the fork, so the child's first clock reading already finds "+0".
    set_offset(0);
    // ASan checks that it comes first among the loaded libraries; libfaketime ahead of
    // it only passes the clock readings on, so the check is switched off in the child.
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> extra = {
        std::string("LD_PRELOAD=") + kLibfaketime,
        "FAKETIME_TIMESTAMP_FILE=" + offset_file_,
        "FAKETIME_NO_CACHE=1",  // the file is read at every reading: a step takes at once
        "FAKETIME_DONT_FAKE_MONOTONIC=1",
        std::string("ASAN_OPTIONS=") + (asan != nullptr && asan[0] != '\0' ? asan : "") +
            (asan != nullptr && asan[0] != '\0' ? ":" : "") + "verify_asan_link_order=0",
        std::string(kChildJobEnv) + "=" + job,
    };
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; ++e) {
        // Inherited values of these variables are dropped, so only the ones appended from extra
        // reach the child.
        if (starts_with(*e, "LD_PRELOAD=") || starts_with(*e, "FAKETIME") ||
            starts_with(*e, "ASAN_OPTIONS=") || starts_with(*e, std::string(kChildJobEnv) + "=")) {
            continue;
        }
        env.push_back(*e);
    }
    // env points into the strings of extra, which stay alive until execve.
    for (std::string &e : extra) env.push_back(&e[0]);
    env.push_back(nullptr);
    SelfCommand self;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
        execve(self.path(), self.argv(), env.data());
        // _exit on a failed exec skips the atexit handlers and stdio buffers copied from the test
        // program.
        _exit(127);
    }
}

SteppedClockChild::~SteppedClockChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // The kill is followed by a wait so the child does not remain a zombie before its libfaketime
    // objects are unlinked.
    waitpid(pid_, nullptr, 0);
    reaped();
}

void SteppedClockChild::reaped() {
    // libfaketime makes a semaphore and a shared memory object named after the process
    // (its programs share them) and removes them only when the process returns from
    // main; the child ends with _exit or is killed, so they are removed here.
    const std::string sem = "/faketime_sem_" + std::to_string(pid_);
    const std::string shm = "/faketime_shm_" + std::to_string(pid_);
    sem_unlink(sem.c_str());
    shm_unlink(shm.c_str());
    // pid_ becomes -1 so a later destructor or wait does nothing.
    pid_ = -1;
}

void SteppedClockChild::set_offset(long offset_s) {
    // Written aside and renamed over the file, so that the child never reads half of it.
    const std::string next = offset_file_ + ".next";
    // An offset of -3600 is written as "-3600" and 30 as "+30".
    std::ofstream(next) << (offset_s < 0 ? "-" : "+") << (offset_s < 0 ? -offset_s : offset_s)
                        << "\n";
    // Renaming within one directory replaces the file in a single step.
    std::rename(next.c_str(), offset_file_.c_str());
}

bool SteppedClockChild::wait(std::chrono::milliseconds timeout, int *status) {
    if (pid_ <= 0) return false;
    // WNOHANG makes each poll return at once; *status is filled only by the call that reaps the
    // child.
    const bool ended = wait_until([&] { return waitpid(pid_, status, WNOHANG) == pid_; }, timeout);
    if (ended) reaped();
    return ended;
}

std::string child_job() {
    const char *job = std::getenv(kChildJobEnv);
    return job != nullptr ? job : "";
}

std::vector<std::string> scan_codes(const std::string &png) {
    int status = 0;
    // The wait status is not checked: a failed run yields empty output and so no codes.
    std::string out = run_program({"zbarimg", "--raw", "-q", png}, &status);
    std::vector<std::string> codes;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t nl = out.find('\n', start);
        // A last line without a newline is still taken.
        if (nl == std::string::npos) nl = out.size();
        codes.push_back(out.substr(start, nl - start));
        start = nl + 1;
    }
    // Sorting makes the result independent of the order in which zbarimg reports the codes.
    std::sort(codes.begin(), codes.end());
    return codes;
}

}  // namespace velto_test
