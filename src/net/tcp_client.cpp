// TCP client functions for the host (the library itself does not use them): a blocking
// connect, then one send or one read that never waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "velto/base.h"

int tcp_client_init(char *ipv4_text, unsigned int port, sockaddr_in *) {
    if (ipv4_text == nullptr) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port & 0xffffu));
    if (inet_pton(AF_INET, ipv4_text, &addr.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);  // nothing is left open on failure
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
}

int tcp_send(int socket_fd, char *bytes, int length, sockaddr_in *) {
    if (bytes == nullptr || length < 0) return -1;
    return static_cast<int>(::send(socket_fd, bytes, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int tcp_read(int socket_fd, char *dest) {
    std::memset(dest, 0, 256);
    ssize_t n = ::recv(socket_fd, dest, 255, 0);
    return n < 0 ? -1 : static_cast<int>(n);
}
