// The tool's console: the library's trace and log lines kept out of the results and
// read back, signals turned into a flag, questions to the technician.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "check.h"

namespace velto_check {

namespace {

int g_result_fd = STDOUT_FILENO;  // the real standard output
int g_note_fd = STDERR_FILENO;    // the real standard error
int g_trace_fd = -1;              // the scratch file the library's standard output and error go to
bool g_verbose = false;
std::atomic<bool> g_interrupted{false};

void write_all(int fd, const char *data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n <= 0) return;  // a closed pipe or terminal: nothing more to do with it
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

}  // namespace

bool console_start(bool verbose) {
    g_verbose = verbose;
    std::fflush(stdout);
    // Writes go to the end of the file wherever it was truncated (O_APPEND), so the
    // file is emptied after each read and holds one step's trace at most.
    char path[] = "/tmp/velto-check-XXXXXX";
    int fd = mkostemp(path, O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    unlink(path);
    int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int saved_err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    // The library says some reasons on standard error only (a line that does not open:
    // "<path>: No such file or directory"); the tool gives its own reason in the row, so
    // that goes to the scratch file as well.
    std::fflush(stderr);
    if (saved < 0 || saved_err < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        close(fd);
        if (saved >= 0) close(saved);
        if (saved_err >= 0) close(saved_err);
        return false;
    }
    if (dup2(fd, STDERR_FILENO) < 0) {
        dup2(saved, STDOUT_FILENO);
        close(fd);
        close(saved);
        close(saved_err);
        return false;
    }
    g_trace_fd = fd;
    g_result_fd = saved;
    g_note_fd = saved_err;
    return true;
}

void console_end() {
    if (g_trace_fd < 0) return;
    take_trace();
    std::fflush(stderr);
    // Standard error is the terminal's again for whatever runs after the tool's work
    // (a sanitizer's report at exit included).
    dup2(g_note_fd, STDERR_FILENO);
}

int result_fd() {
    return g_result_fd;
}

std::string take_trace() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::string text;
    if (g_trace_fd < 0) return text;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(g_trace_fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    if (ftruncate(g_trace_fd, 0) != 0) {
        // The trace cannot be emptied: it keeps growing but stays readable.
    }
    if (g_verbose) write_all(g_note_fd, text.data(), text.size());
    return text;
}

std::vector<std::string> take_log() {
    take_trace();  // the echo of each line is in the trace; keep the two in step
    std::vector<std::string> lines;
    pthread_mutex_lock(&log_mutex);
    for (const std::string &l : log_data) {
        // "[2026-12-06 17:25:09.123]: message\n"
        std::size_t at = l.find("]: ");
        std::string m = at == std::string::npos ? l : l.substr(at + 3);
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
        lines.push_back(m);
    }
    log_data.clear();
    pthread_mutex_unlock(&log_mutex);
    return lines;
}

void signals_start() {
    // A reader that went away must not end the tool with acceptors still enabled.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Blocked in every thread, so that no pause or read of the library is cut short;
    // one thread takes them with sigwait and only sets the flag. No handler runs.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set]() {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            g_interrupted = true;
            static const char msg[] =
                "velto-check: interrupted; finishing the current step and leaving the devices "
                "safe (acceptors disabled, no payout started)\n";
            write_all(g_note_fd, msg, sizeof msg - 1);
        }
    }).detach();
}

bool interrupted() {
    return g_interrupted.load();
}

void note(const std::string &text) {
    std::string line = text + "\n";
    write_all(g_note_fd, line.data(), line.size());
}

bool confirm(const std::string &question, bool assume_yes, int timeout_s) {
    if (assume_yes) return true;
    std::string q = question + " [y/N] ";
    write_all(g_note_fd, q.data(), q.size());
    // One line from standard input, bounded; an interrupt or the time limit is a "no".
    std::string answer;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        if (interrupted()) return false;
        if (timeout_s > 0 && std::chrono::steady_clock::now() >= end) {
            note("(no answer)");
            return false;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        char c;
        if (::read(STDIN_FILENO, &c, 1) != 1 || c == '\n') break;
        if (answer.size() < 16) answer += c;
    }
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

std::string hex(const unsigned char *bytes, int len, int max) {
    std::string s;
    char b[8];
    for (int i = 0; i < len && i < max; ++i) {
        std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", bytes[i]);
        s += b;
    }
    if (len > max) s += " ...";
    return s;
}

std::string rx_of(const std::vector<std::string> &log, const std::string &label) {
    const std::string head = label + ": ";
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->compare(0, head.size(), head) != 0) continue;
        std::size_t at = it->find("rx_data=");
        if (at == std::string::npos) continue;
        // " 2 5e" -> "02 5e"
        std::string out;
        const char *p = it->c_str() + at + 8;
        char *end = nullptr;
        for (long v = std::strtol(p, &end, 16); end != p && v >= 0 && v <= 255;
             v = std::strtol(p, &end, 16)) {
            char b[8];
            std::snprintf(b, sizeof b, out.empty() ? "%02lx" : " %02lx", v);
            out += b;
            p = end;
        }
        return out;
    }
    return "";
}

int first_byte(const std::string &rx) {
    if (rx.empty()) return -1;
    char *end = nullptr;
    long v = std::strtol(rx.c_str(), &end, 16);
    if (end == rx.c_str() || v < 0 || v > 255) return -1;
    return static_cast<int>(v);
}

}  // namespace velto_check
