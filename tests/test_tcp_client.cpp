// TCP client functions against a real server on loopback.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "test_support.h"
#include "velto_api.h"

namespace {

// A listening socket on an ephemeral loopback port.
struct Server {
    int fd = -1;
    unsigned port = 0;
    Server() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 4);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Server() { close(fd); }
    int accept_one() { return accept(fd, nullptr, nullptr); }
};

TEST(TcpClient, ConnectSendAndReadInPiecesOf255) {
    Server srv;
    sockaddr_in unused{};
    char host[] = "127.0.0.1";
    // The third argument is not checked by this test; only the returned socket is used, as the
    // client side of the connection.
    int c = tcp_client_init(host, srv.port, &unused);
    ASSERT_GE(c, 0);
    int s = srv.accept_one();
    ASSERT_GE(s, 0);

    char dest[300];
    // With nothing sent yet, tcp_read returns -1 at once instead of blocking until data arrives.
    EXPECT_EQ(tcp_read(c, dest), -1);  // nothing waiting: no wait

    char msg[] = "hello kiosk";
    EXPECT_EQ(tcp_send(c, msg, 11, &unused), 11);
    char got[32] = {0};
    ASSERT_EQ(recv(s, got, sizeof got, 0), 11);
    EXPECT_STREQ(got, "hello kiosk");
    // A null buffer is refused with -1 even though a length is given.
    EXPECT_EQ(tcp_send(c, nullptr, 4, &unused), -1);

    std::string reply(300, 'r');
    ASSERT_EQ(send(s, reply.data(), reply.size(), 0), 300);
    int n = -1;
    // wait_until polls until a read returns data. A 300-byte reply is expected in two reads: 255
    // bytes with dest[255] set to zero, then the remaining 45.
    ASSERT_TRUE(velto_test::wait_until([&] { return (n = tcp_read(c, dest)) > 0; },
                                       std::chrono::seconds(2)));
    EXPECT_EQ(n, 255);
    EXPECT_EQ(dest[255], 0);
    ASSERT_TRUE(velto_test::wait_until([&] { return (n = tcp_read(c, dest)) > 0; },
                                       std::chrono::seconds(2)));
    EXPECT_EQ(n, 45);
    EXPECT_EQ(std::string(dest), std::string(45, 'r'));

    // Once the peer has closed, tcp_read is expected to return 0, which tells a closed connection
    // apart from the -1 of "nothing waiting".
    close(s);  // the peer closes: 0
    ASSERT_TRUE(
        velto_test::wait_until([&] { return tcp_read(c, dest) == 0; }, std::chrono::seconds(2)));
    close(c);
}

TEST(TcpClient, FailuresGiveMinusOneAndLeakNothing) {
    // The open descriptor count is compared at the end, so any failed init must close the socket
    // it created.
    int before = velto_test::open_fd_count();
    sockaddr_in unused{};
    // The rejected hosts are an octet above 255, only three octets, a host name rather than a
    // dotted address, and an empty string.
    const char *bad[] = {"256.1.1.1", "127.0.0", "localhost", ""};
    for (const char *b : bad) {
        // The copy exists because tcp_client_init takes a non-const char pointer.
        std::string text = b;
        EXPECT_EQ(tcp_client_init(text.data(), 80, &unused), -1) << b;
    }
    // A port nobody listens on: refused.
    unsigned closed_port;
    {
        // The server binds and is then destroyed at the end of this block, so its port is known
        // but no longer has a listener.
        Server srv;
        closed_port = srv.port;
    }
    char host[] = "127.0.0.1";
    EXPECT_EQ(tcp_client_init(host, closed_port, &unused), -1);
    EXPECT_EQ(velto_test::open_fd_count(), before);
}

}  // namespace
