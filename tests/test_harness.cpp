// The test harness itself: cases that bind the library's fixed UDP ports each get a
// network namespace of their own, so they can run at the same time.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_support.h"

namespace {

void bind_fixed_port_for_a_while(unsigned short port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0)
        << "port " << port << " taken";
    usleep(300000);
    close(fd);
}

TEST(Harness, FixedPortOne) {
    bind_fixed_port_for_a_while(2001);
}
TEST(Harness, FixedPortTwo) {
    bind_fixed_port_for_a_while(2001);
}

}  // namespace
