// Log writer: line format, order, limits, the file per start, the flush at exit and the
// bounded queue while the log folder is missing; a stalled standard output and a host
// that exits while the library's threads log.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/log_internal.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto/net.h"

namespace {

using velto_test::DataRootTest;
using velto_test::read_file;

const std::regex kStamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]: )");

void start_writer() {
    pthread_create(&write_log_handle, nullptr, write_log_task, nullptr);
}

class LogTest : public DataRootTest {};

TEST_F(LogTest, InitCreatesAnEmptyFileNamedAfterTheStartTime) {
    ASSERT_EQ(init_log(), 0);
    std::string name = std::filesystem::path(log_filename).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(log_\d{15}\.dat)"))) << name;
    EXPECT_EQ(std::filesystem::path(log_filename).parent_path().string(), root.file("log"));
    EXPECT_TRUE(std::filesystem::exists(log_filename));
    EXPECT_EQ(std::filesystem::file_size(log_filename), 0u);

    // A restart makes a new file and leaves the old one as it was.
    std::string first = log_filename;
    std::ofstream(first) << "old\n";
    usleep(2000);
    ASSERT_EQ(init_log(), 0);
    EXPECT_NE(first, std::string(log_filename));
    EXPECT_EQ(read_file(first), "old\n");
}

TEST_F(LogTest, LinesReachTheFileStampedAndInCallOrder) {
    ASSERT_EQ(init_log(), 0);
    start_writer();
    // The writer's own start line comes first; ours follow it, in call order.
    ASSERT_TRUE(velto_test::wait_until(
        [] { return read_file(log_filename).find("write_log_task Ok") != std::string::npos; },
        std::chrono::seconds(5)));
    testing::internal::CaptureStdout();
    char a[] = "first\n", b[] = "no newline", c[] = "third\n";
    write_log(a);
    write_log(b);
    write_log(c);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(velto_test::wait_until(
        [] { return read_file(log_filename).find("third") != std::string::npos; },
        std::chrono::seconds(2)));
    std::string file = read_file(log_filename);
    std::string ours = file.substr(file.find("]: first") - 24);
    std::regex three(R"(\[[^\]]{23}\]: first\n\[[^\]]{23}\]: no newline\[[^\]]{23}\]: third\n)");
    EXPECT_TRUE(std::regex_search(ours, three)) << file;
    EXPECT_NE(file.find("]: [U], write_log_task Ok\n"), std::string::npos);
    // Each line is echoed on standard output at once.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\]: first\n\[.{23}\]: no newline\[)")));
}

TEST_F(LogTest, LongMessagesAreKeptWholeUpTo4068CharactersAndCutBeyond) {
    ASSERT_EQ(init_log(), 0);
    std::string exact(4068, 'a');
    std::string longer(6000, 'b');
    testing::internal::CaptureStdout();
    write_log(exact.data());
    write_log(longer.data());
    testing::internal::GetCapturedStdout();
    start_writer();
    const size_t want = 2 * (27u + 4068u);
    std::string file;
    ASSERT_TRUE(velto_test::wait_until(
        [&] {
            file = read_file(log_filename);
            return file.find(std::string(4068, 'b')) != std::string::npos;
        },
        std::chrono::seconds(2)));
    // Both lines were queued before the writer started, so they open the file.
    std::string exact_line = file.substr(0, want);
    EXPECT_TRUE(std::regex_search(exact_line.substr(0, 27), kStamp));
    EXPECT_EQ(exact_line.substr(27, 4068), exact);
    EXPECT_EQ(exact_line.substr(27 + 4068 + 27), std::string(4068, 'b'));
}

TEST_F(LogTest, QueuedLinesAreWrittenWhenTheProcessExits) {
    std::string path;
    int status = velto_test::run_in_child([] {
        init_log();
        start_writer();
        char msg[] = "printer_init: error\n";
        write_log(msg);
        std::exit(-1);  // what a start-up failure does right after logging
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    auto files = root.list("log");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(root.read("log/" + files[0]).find("]: printer_init: error\n"), std::string::npos);
}

TEST_F(LogTest, QueueStaysBoundedWhileTheLogFolderIsMissingAndDrainsLater) {
    ASSERT_EQ(init_log(), 0);
    std::filesystem::remove_all(root.file("log"));
    start_writer();
    // Numbered lines: what stays queued must be the newest ones, in order, none missing.
    std::string line(1000, 'x');
    line += "\n";
    testing::internal::CaptureStdout();
    const size_t calls = velto::kLogQueueCapBytes / 1000 * 2;
    for (size_t i = 0; i < calls; ++i) {
        std::snprintf(&line[0], 16, "%015zu", i);
        line[15] = ' ';
        write_log(line.data());
    }
    char last[] = "newest line\n";
    write_log(last);
    testing::internal::GetCapturedStdout();
    size_t bytes = 0;
    std::vector<size_t> numbers;
    pthread_mutex_lock(&log_mutex);
    for (const auto &l : log_data) {
        bytes += l.size();
        numbers.push_back(std::strtoull(l.c_str() + 27, nullptr, 10));
    }
    bool newest_kept =
        !log_data.empty() && log_data.back().find("newest line") != std::string::npos;
    pthread_mutex_unlock(&log_mutex);
    EXPECT_LE(bytes, velto::kLogQueueCapBytes);
    EXPECT_GT(bytes, velto::kLogQueueCapBytes / 2);
    EXPECT_TRUE(newest_kept);
    ASSERT_GE(numbers.size(), 2u);
    numbers.pop_back();  // the newest line
    EXPECT_EQ(numbers.back(), calls - 1);
    for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;

    // The folder comes back: the queued lines reach the file on a later cycle.
    std::filesystem::create_directories(root.file("log"));
    ASSERT_TRUE(velto_test::wait_until(
        [] { return read_file(log_filename).find("newest line") != std::string::npos; },
        std::chrono::seconds(3)));
}

TEST_F(LogTest, PrintLogOnlyPrints) {
    ASSERT_EQ(init_log(), 0);
    testing::internal::CaptureStdout();
    char msg[] = "host line\n";
    print_log(msg);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[.{23}\]: host line\n)"))) << out;
    start_writer();
    usleep(200000);
    EXPECT_EQ(read_file(log_filename).find("host line"), std::string::npos);
}

// Every stamp is the wall clock's time of the call, read as get_detail_currenttime reads
// it, also across the turn of a second (the calendar part of the stamp is kept for the
// second it was made in).
TEST_F(LogTest, StampsFollowTheClockAcrossSeconds) {
    ASSERT_EQ(init_log(), 0);
    struct Call {
        std::string before, after;
    };
    std::vector<Call> calls;
    testing::internal::CaptureStdout();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);
    while (std::chrono::steady_clock::now() < end) {
        char before[24], after[24];
        char msg[] = "tick\n";
        get_detail_currenttime(before);
        print_log(msg);
        get_detail_currenttime(after);
        calls.push_back({before, after});
        usleep(7000);
    }
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> stamps;
    for (std::size_t at = out.find('['); at != std::string::npos; at = out.find('[', at + 1))
        stamps.push_back(out.substr(at + 1, 23));
    ASSERT_EQ(stamps.size(), calls.size()) << out;
    ASSERT_NE(calls.front().before.substr(0, 19), calls.back().after.substr(0, 19));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // This stamp's text orders as its time does.
        EXPECT_LE(calls[i].before, stamps[i]) << i;
        EXPECT_LE(stamps[i], calls[i].after) << i;
    }
}

// Standard output is a pipe nobody reads (a console that stopped): the thread whose
// echo meets the full pipe may wait there, but another thread's write_log returns at once
// and the log writer keeps filling the file. A frozen child is ended by its alarm.
TEST_F(LogTest, StalledStandardOutputFreezesNoOtherThread) {
    ASSERT_EQ(init_log(), 0);
    int status = velto_test::run_in_child([] {
        alarm(10);
        int p[2];
        if (pipe(p) != 0) _exit(3);
        std::fflush(stdout);
        dup2(p[1], 1);  // p[0] is never read
        start_writer();
        std::thread flood([] {
            // About 1 MB of lines: far more than a pipe holds.
            std::string line(1000, 'f');
            line += "\n";
            for (int i = 0; i < 1000; ++i) write_log(line.data());
        });
        flood.detach();
        usleep(300000);
        auto t0 = std::chrono::steady_clock::now();
        char msg[] = "other thread\n";
        write_log(msg);
        if (velto_test::ms_since(t0) > velto_test::upper_ms(200)) _exit(4);
        bool filed = velto_test::wait_until(
            [] { return read_file(log_filename).find("]: other thread\n") != std::string::npos; },
            std::chrono::seconds(3));
        _exit(filed ? 0 : 5);  // the flooding thread may still wait in its echo
    });
    ASSERT_TRUE(WIFEXITED(status)) << "frozen, ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A host that returns from main while the log writer, the watchdog and its own threads
// still log: the process ends cleanly every time, and its last line reaches the file.
TEST_F(LogTest, HostExitingWhileThreadsLogEndsCleanly) {
    for (int run = 0; run < 20; ++run) {
        std::filesystem::remove_all(root.file("log"));
        std::filesystem::create_directories(root.file("log"));
        int status = velto_test::run_in_child([] {
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            init_log();
            start_writer();
            pthread_t watchdog;
            pthread_create(&watchdog, nullptr, watchdog_task, nullptr);
            for (int i = 0; i < 3; ++i) {
                std::thread([] {
                    char line[] = "host thread\n";
                    for (;;) write_log(line);
                }).detach();
            }
            usleep(20000);
            char last[] = "last line\n";
            write_log(last);
            std::exit(0);  // what returning from main does
        });
        ASSERT_TRUE(WIFEXITED(status)) << "run " << run << ": signal " << WTERMSIG(status);
        ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << run;
        auto files = root.list("log");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NE(root.read("log/" + files[0]).find("]: last line\n"), std::string::npos)
            << "run " << run;
    }
}

}  // namespace
