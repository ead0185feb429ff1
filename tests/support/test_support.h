// Helpers shared by the test binaries.
#ifndef VELTO_TEST_SUPPORT_H
#define VELTO_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "velto_sim/data_root.h"

namespace velto_test {

std::string read_file(const std::string &path);

// Polls cond every 5 ms until it holds or the time-out passes.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout);

// Number of descriptors open in this process.
int open_fd_count();

// The command that starts this test program again in a forked child (which must then
// only call execve): /proc/self/exe natively. Under emulation the program is started
// through the emulator, since the kernel cannot start a foreign binary by itself
// (without binfmt_misc). Build it before the fork.
class SelfCommand {
  public:
    SelfCommand();
    char *path() { return argv_[0]; }
    char **argv() { return argv_.data(); }

  private:
    std::string emulator_;
    std::string program_;
    std::vector<char *> argv_;
};

// Upper bound of a wait that a test measures: `ms` on a native build, several times as
// much when the suite runs under emulation (qemu-user, VELTO_TEST_EMULATED=1), where the
// library's pauses stay exact but everything around them runs slower. Lower bounds of
// pauses are never relaxed.
long long upper_ms(long long ms);

// Milliseconds elapsed on a steady clock since `start`.
long long ms_since(std::chrono::steady_clock::time_point start);

// Runs fn in a forked child and returns its wait status. The child ends with exit code
// 0 when fn returns (fn may end the process itself, which is what the start-up failure
// paths do).
int run_in_child(const std::function<void()> &fn);

// A copy of this test program, started afresh (fork, then exec) to run one job, whose
// wall clock the test steps while its monotonic clock runs on untouched: what an NTP
// step, or a technician setting the time, does to a kiosk. libfaketime is preloaded,
// leaves CLOCK_MONOTONIC alone and reads its offset from a file at every reading of the
// wall clock. The test program runs the job when child_job() names it (from a global
// test environment, before any test) and ends there.
class SteppedClockChild {
  public:
    // "" when the child can be started, else why not (libfaketime missing; the suite
    // runs under emulation, where the preload would reach the emulator instead).
    static std::string unavailable();
    // Starts the child for job with its wall clock at the real time; dir holds the
    // offset file. Standard output and error are this process's.
    SteppedClockChild(const std::string &job, const std::string &dir);
    // Ends the child (SIGKILL) if it still runs.
    ~SteppedClockChild();
    SteppedClockChild(const SteppedClockChild &) = delete;
    SteppedClockChild &operator=(const SteppedClockChild &) = delete;

    // From now on the child's wall clock reads the real time plus offset_s seconds.
    void set_offset(long offset_s);
    // Waits up to timeout for the child to end; true, with its wait status, if it did.
    bool wait(std::chrono::milliseconds timeout, int *status);

  private:
    void reaped();

    std::string offset_file_;
    int pid_ = -1;
};

// In a child started by SteppedClockChild: its job; "" in the test program itself.
std::string child_job();

// Runs a program (looked up in PATH) and returns its standard output; its wait status
// goes to *status (-1 when it could not be started). Standard error is discarded.
std::string run_program(const std::vector<std::string> &argv, int *status);

// Runs a shell command and returns its standard output without trailing line ends.
std::string shell_output(const std::string &command);

// The e-invoice's AES field computed independently: AES-128-CBC of plain by the openssl
// tool with the e-invoice's fixed IV, Base64 on one line.
std::string openssl_aes(const std::string &key_hex, const std::string &plain);

// What zbarimg reads from a PNG: one entry per bar code or QR code, sorted.
std::vector<std::string> scan_codes(const std::string &png);

// The messages queued for the log file (the library's log_data, stamps removed), oldest
// first; tests that call no init_log keep every line there.
std::vector<std::string> log_messages();
// Empties the queue of log lines.
void clear_log();
// True when a queued message equals `message` exactly (newline included), that is when a
// line "[<stamp>]: <message>" is queued.
bool logged(const std::string &message);

// Has a device (its number in config.ini's order, VELTO_DEVICE_*) look to the library as
// start-up left it: state is a VELTO_DEVICE_* readiness, or -1 to let the library's own
// state stand again (also what reset_readiness does for every device).
void set_readiness(int device, int state);
void reset_readiness();

// A test with its own data root (VELTO_DATA_ROOT points at it for the test's duration).
class DataRootTest : public ::testing::Test {
  protected:
    velto_sim::DataRoot root;
};

}  // namespace velto_test

#endif
