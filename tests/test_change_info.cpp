// The change-info upload against a real HTTP server on the library's port 5061: what the
// server receives, what is printed, and the bounded wait on a dead or stalled server.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/change_info_server.h"
#include "velto_sim/data_root.h"

namespace {

using namespace std::chrono_literals;
using Form = std::vector<std::pair<std::string, std::string>>;

// The client trace has one fixed path on the machine; uploads of parallel test cases
// take turns so each case reads its own trace.
class ChangeInfoUpload : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("VELTO_CHANGEINFO_HOST");
        lock_fd_ = open("/tmp/velto-httplog.lock", O_CREAT | O_RDWR, 0666);
        if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
    }
    void TearDown() override {
        if (lock_fd_ >= 0) close(lock_fd_);
    }

    // Runs http_post and returns what it printed.
    static std::string post(int id, int c50, int c10, int c5, int c1) {
        testing::internal::CaptureStdout();
        http_post(id, c50, c10, c5, c1);
        return testing::internal::GetCapturedStdout();
    }

    int lock_fd_ = -1;
};

Form expected_form(const std::string &id, const std::string &c50, const std::string &c10,
                   const std::string &c5, const std::string &c1) {
    return {{"service", "order"},
            {"operation", "upload_return_change_info"},
            {"specialid", id},
            {"50", c50},
            {"10", c10},
            {"5", c5},
            {"1", c1}};
}

TEST_F(ChangeInfoUpload, PostsTheSevenParametersInOrder) {
    velto_sim::ChangeInfoServer server;
    server.respond_with("{\"result\":\"ok\"}");
    struct Row {
        int id, c50, c10, c5, c1;
        Form form;
    };
    const Row rows[] = {
        {12, 1, 2, 0, 3, expected_form("12", "1", "2", "0", "3")},
        {0, 0, 0, 0, 0, expected_form("0", "0", "0", "0", "0")},
        {-1, 2147483647, 10, 5, 1, expected_form("-1", "2147483647", "10", "5", "1")},
    };
    std::size_t n = 0;
    for (const Row &row : rows) {
        std::string printed = post(row.id, row.c50, row.c10, row.c5, row.c1);
        ASSERT_TRUE(server.wait_requests(++n, 2s));
        velto_sim::HttpRequest req = server.requests().back();
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, "/");
        EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(req.header("Host"), "127.0.0.1:5061");
        EXPECT_EQ(req.form(), row.form);
        EXPECT_EQ(printed, "{\"result\":\"ok\"}\r\nSuccess.\r\n");
    }
    EXPECT_EQ(server.requests()[0].body,
              "service=order&operation=upload_return_change_info&specialid=12&50=1&10=2&5=0&1=3");
    std::string trace = velto_test::read_file("/tmp/httpLog.txt");
    EXPECT_NE(trace.find("POST / HTTP/1.1"), std::string::npos) << trace;
    EXPECT_NE(trace.find("specialid=-1"), std::string::npos) << trace;
}

TEST_F(ChangeInfoUpload, ServerAddressComesFromTheDeployment) {
    setenv("VELTO_CHANGEINFO_HOST", "127.0.0.2", 1);
    velto_sim::ChangeInfoServer server("127.0.0.2");
    std::string printed = post(5, 0, 1, 0, 0);
    unsetenv("VELTO_CHANGEINFO_HOST");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Host"), "127.0.0.2:5061");
    EXPECT_EQ(printed, "OK\r\nSuccess.\r\n");
}

TEST_F(ChangeInfoUpload, UnreachableServerPrintsOneErrorLine) {
    auto start = std::chrono::steady_clock::now();
    std::string printed = post(12, 1, 2, 0, 3);
    EXPECT_LT(velto_test::ms_since(start), velto_test::upper_ms(3500));
    ASSERT_GE(printed.size(), 3u);
    EXPECT_EQ(printed.find("\r\n"), printed.size() - 2) << printed;
    EXPECT_EQ(printed.find("Success."), std::string::npos);
}

// Real time, once: a server that takes the request and never answers holds the caller
// for the 5-second limit only.
TEST_F(ChangeInfoUpload, StalledServerIsGivenUpAfterFiveSeconds) {
    velto_sim::ChangeInfoServer server;
    server.stall(30s);
    auto start = std::chrono::steady_clock::now();
    std::string printed = post(12, 1, 2, 0, 3);
    long long ms = velto_test::ms_since(start);
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, velto_test::upper_ms(6500));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(printed.find("\r\n"), printed.size() - 2) << printed;
    EXPECT_EQ(printed.find("Success."), std::string::npos);
}

// A symbolic link planted at the trace file's fixed path in /tmp is not followed: no
// trace is written through it, and the upload still happens.
TEST_F(ChangeInfoUpload, TraceFileIsNotWrittenThroughASymbolicLink) {
    velto_sim::DataRoot root;
    const std::string victim = root.file("victim.txt");
    std::ofstream(victim).close();
    unlink("/tmp/httpLog.txt");
    ASSERT_EQ(symlink(victim.c_str(), "/tmp/httpLog.txt"), 0);
    velto_sim::ChangeInfoServer server;
    std::string printed = post(12, 1, 2, 0, 3);
    unlink("/tmp/httpLog.txt");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(printed, "OK\r\nSuccess.\r\n");
    EXPECT_EQ(velto_test::read_file(victim), "");
}

}  // namespace
