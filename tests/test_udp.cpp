// The process's UDP endpoint: the fixed ports of both roles, the destination records and
// the send and receive calls that never wait.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/udp_peer.h"

namespace {

using namespace std::chrono_literals;

std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

std::string address_of(const sockaddr_in &a) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

bool all_zero(const sockaddr_in &a) {
    sockaddr_in zero{};
    return std::memcmp(&a, &zero, sizeof a) == 0;
}

TEST(UdpEndpoints, MainRoleBindsPort2001AndNamesPmsAndApmPeer) {
    unsetenv("VELTO_APM_HOST");
    ASSERT_EQ(init_udp(), 1);
    ASSERT_GT(server_sockfd, 0);
    EXPECT_EQ(local_port(server_sockfd), 2001);
    EXPECT_NE(fcntl(server_sockfd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(address_of(send_to_pms), "127.0.0.1:3001");
    EXPECT_EQ(address_of(send_to_apm), "127.0.0.1:3001");
    EXPECT_EQ(send_to_apm.sin_family, AF_INET);
    for (const char *line : {"SVR_UDP: Ok\n", "PMS_UDP: Ok\n", "APM_UDP: Ok\n"})
        EXPECT_TRUE(velto_test::logged(line)) << line;
}

TEST(UdpEndpoints, ApmPeerAddressComesFromTheDeployment) {
    setenv("VELTO_APM_HOST", "127.0.0.9", 1);
    ASSERT_EQ(init_udp(), 1);
    EXPECT_EQ(address_of(send_to_apm), "127.0.0.9:3001");
    unsetenv("VELTO_APM_HOST");
}

TEST(UdpEndpoints, ApmRoleBindsPort3001AndLeavesApmRecordZero) {
    ASSERT_EQ(init_udp_apm(), 1);
    EXPECT_EQ(local_port(server_sockfd), 3001);
    EXPECT_EQ(address_of(send_to_pms), "127.0.0.1:4001");
    EXPECT_TRUE(all_zero(send_to_apm));
    EXPECT_TRUE(velto_test::logged("SVR_UDP: Ok\n"));
    EXPECT_TRUE(velto_test::logged("PMS_UDP: Ok\n"));
    EXPECT_FALSE(velto_test::logged("APM_UDP: Ok\n"));
}

// Another process holding the role's port (a second kiosk application, or a squatter
// that would take the cash commands and answer them): the set-up fails and says why,
// in either role, instead of running deaf on a port of the system's choice.
TEST(UdpEndpoints, PortInUseEndsTheSetUp) {
    {
        velto_sim::UdpPeer squatter("0.0.0.0", 2001);
        EXPECT_EQ(init_udp(), 0);
        EXPECT_TRUE(velto_test::logged("SVR_UDP: port 2001 is taken by another process\n"));
    }
    {
        velto_sim::UdpPeer squatter("127.0.0.1", 3001);
        EXPECT_EQ(init_udp_apm(), 0);
        EXPECT_TRUE(velto_test::logged("SVR_UDP: port 3001 is taken by another process\n"));
    }
    EXPECT_EQ(init_udp(), 1);
    EXPECT_EQ(local_port(server_sockfd), 2001);
}

TEST(UdpEndpoints, ClientRecordFromDottedQuad) {
    struct Row {
        const char *text;
        std::string expected;
    };
    for (const Row &row :
         {Row{"192.0.2.44", "192.0.2.44:3001"}, Row{"not-an-address", "255.255.255.255:3001"}}) {
        sockaddr_in rec;
        std::memset(&rec, 0xAB, sizeof rec);
        char text[32];
        std::snprintf(text, sizeof text, "%s", row.text);
        EXPECT_EQ(udp_client_init(text, 3001, &rec), 1);
        EXPECT_EQ(address_of(rec), row.expected);
        EXPECT_EQ(rec.sin_family, AF_INET);
        for (unsigned char b : rec.sin_zero) EXPECT_EQ(b, 0);
    }
}

TEST(UdpEndpoints, SendAndReceiveNeverWait) {
    char any[] = "127.0.0.1";
    int sock = udp_server_init(any, 0);
    ASSERT_GT(sock, 0);
    sockaddr_in self{};
    char loop[] = "127.0.0.1";
    udp_client_init(loop, local_port(sock), &self);

    char buf[16];
    sockaddr_in from{};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(udp_recv(sock, buf, sizeof buf, &from), -1);  // idle: at once
    EXPECT_LT(velto_test::ms_since(start), velto_test::upper_ms(50));
    EXPECT_EQ(udp_recv(sock, nullptr, 16, &from), -1);
    EXPECT_EQ(udp_recv(sock, buf, 16, nullptr), -1);
    EXPECT_EQ(udp_send(sock, nullptr, 4, &self), -1);

    // Datagrams keep their boundaries; a long one is cut to the buffer, unterminated.
    char first[] = "paid_dollar$";
    char second[] = "0123456789abcdefXYZ";
    EXPECT_EQ(udp_send(sock, first, 13, &self), 13);
    EXPECT_EQ(udp_send(sock, second, 19, &self), 19);
    int n = -1;
    ASSERT_TRUE(velto_test::wait_until(
        [&] { return (n = udp_recv(sock, buf, sizeof buf, &from)) >= 0; }, 1s));
    EXPECT_EQ(n, 13);
    EXPECT_EQ(std::string(buf, 13), std::string("paid_dollar$\0", 13));
    EXPECT_EQ(from.sin_port, self.sin_port);
    char small[10];
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(udp_recv(sock, small, 8, &from), 8);
    EXPECT_EQ(std::string(small, 10), "01234567##");
    EXPECT_EQ(udp_recv(sock, buf, sizeof buf, &from), -1);
    close(sock);
}

// A second set-up keeps one socket: the same one for the same role, and another role's
// port in place of the first (same descriptor number, so no sender can reach a closed
// or reused descriptor).
TEST(UdpEndpoints, SecondSetUpLeavesOneSocket) {
    ASSERT_EQ(init_udp(), 1);
    const int fd = server_sockfd;
    const int before = velto_test::open_fd_count();
    ASSERT_EQ(init_udp(), 1);
    EXPECT_EQ(velto_test::open_fd_count(), before);
    EXPECT_EQ(server_sockfd, fd);
    EXPECT_EQ(local_port(server_sockfd), 2001);
    ASSERT_EQ(init_udp_apm(), 1);
    EXPECT_EQ(velto_test::open_fd_count(), before);
    EXPECT_EQ(local_port(server_sockfd), 3001);
    EXPECT_NE(fcntl(server_sockfd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(server_sockfd, F_GETFL) & O_NONBLOCK, 0);
    char buf[16];
    sockaddr_in from{};
    EXPECT_EQ(udp_recv(server_sockfd, buf, sizeof buf, &from), -1);
}

// The programs the library starts (hostname, sudo) inherit neither the UDP socket nor
// a serial line. The line here is a pty of the test's own, so only the library's
// descriptor could show it in the child.
TEST(UdpEndpoints, StartedProgramsInheritNeitherTheSocketNorALine) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    MyPort port;
    ASSERT_EQ(port.open(slave.c_str(), 0), 1);
    ASSERT_EQ(init_udp(), 1);
    struct stat st {};
    ASSERT_EQ(fstat(server_sockfd, &st), 0);
    int status = 0;
    std::string fds = velto_test::run_program({"ls", "-l", "/proc/self/fd/"}, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(fds.find(slave), std::string::npos) << fds;
    EXPECT_EQ(fds.find("socket:[" + std::to_string(st.st_ino) + "]"), std::string::npos) << fds;
    close(master);
}

}  // namespace
