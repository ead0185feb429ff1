// The process's UDP endpoint: one non-blocking socket on a fixed port, used to send the
// PMS reports and the cash commands and to receive the answers, plus the two fixed
// destination records.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log_internal.h"
#include "net/endpoint.h"
#include "net/messages.h"
#include "velto/net.h"

int server_sockfd = 0;
sockaddr_in send_to_pms;
sockaddr_in send_to_apm;
char myip[256];
char testmode_flag = 0;

const unsigned char dat_enable_payment[5] = {0x02, 0x01, 0xF1, 0xF2, 0x03};
const unsigned char dat_disable_payment[5] = {0x02, 0x01, 0xF2, 0xF3, 0x03};
const unsigned char dat_polling_paid[5] = {0x02, 0x01, 0xF3, 0xF4, 0x03};
const unsigned char dat_return_changes[5] = {0x02, 0x01, 0x00, 0x00, 0x03};

namespace {

char kLoopback[] = "127.0.0.1";

// Set once server_sockfd and send_to_pms hold a finished set-up.
std::atomic<bool> g_udp_ready{false};
// The socket a set-up of this process created (-1: none yet).
int g_own_socket = -1;
// The main role's socket is connected to the cash machine (once its network allows).
std::atomic<bool> g_connect_wanted{false};
std::atomic<bool> g_connected{false};

std::uint16_t bound_port(int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) return 0;
    return ntohs(local.sin_port);
}

}  // namespace

namespace velto {

bool connect_cash_peer() {
    if (!g_connect_wanted.load()) return false;
    if (g_connected.load()) return true;
    // Only the cash machine answers on this socket: connected to it, the socket gets no
    // datagram from anyone else, so a stranger's flood cannot fill its queue and push the
    // cash machine's answers out. Reports to the PMS still go out with their own address.
    if (connect(server_sockfd, reinterpret_cast<const sockaddr *>(&send_to_apm),
                sizeof send_to_apm) != 0) {
        static bool said = false;
        if (!said) {
            said = true;
            write_logf(
                "APM_UDP: not connected to the cash machine yet (%s): tried again "
                "before each cash command\n",
                std::strerror(errno));
        }
        return false;
    }
    g_connected.store(true);
    return true;
}

bool udp_ready() {
    return g_udp_ready.load(std::memory_order_acquire);
}

}  // namespace velto

int udp_server_init(char *, unsigned int port) {
    // Not inherited by the programs the library starts (hostname, sudo).
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return fd;
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    // A second process of the same role finds the port taken; it keeps its socket and
    // sends from a port of the system's choice, as the kiosk always has.
    (void)bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    return fd;
}

int udp_client_init(char *address, unsigned int port, sockaddr_in *out) {
    if (out == nullptr) return 1;
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = inet_addr(address != nullptr ? address : "");
    out->sin_port = htons(static_cast<uint16_t>(port));
    return 1;
}

int udp_recv(int sock, char *buf, int size, sockaddr_in *from) {
    if (buf == nullptr || from == nullptr || size < 0) return -1;
    socklen_t len = sizeof *from;
    return static_cast<int>(recvfrom(sock, buf, static_cast<size_t>(size), 0,
                                     reinterpret_cast<sockaddr *>(from), &len));
}

int udp_send(int sock, char *data, int len, sockaddr_in *to) {
    if (data == nullptr || to == nullptr || len < 0) return -1;
    return static_cast<int>(sendto(sock, data, static_cast<size_t>(len), 0,
                                   reinterpret_cast<sockaddr *>(to), sizeof *to));
}

namespace {

// The role's socket. A set-up done before (a second init call) leaves one socket: the
// one it made is kept when it is bound to this role's port already; otherwise the new
// socket takes over its descriptor number (dup3), so that a sender on another thread
// that read server_sockfd meanwhile reaches the new socket, never a closed descriptor
// or one reused for a device line.
int role_socket(unsigned int local_port) {
    const bool have_own = g_own_socket > 0 && g_own_socket == server_sockfd;
    if (have_own && bound_port(g_own_socket) == local_port) return g_own_socket;
    int fd = udp_server_init(kLoopback, local_port);
    if (fd <= 0 || !have_own) return fd;
    if (dup3(fd, g_own_socket, O_CLOEXEC) < 0) {
        ::close(fd);
        return -1;
    }
    ::close(fd);
    return g_own_socket;
}

// The receive queue of the role's socket: room for a burst of answers and requests
// (a datagram costs its buffer's truesize, about 1 KiB, in the queue), so that an
// exchange's answers are not dropped by the kernel behind a few hundred others.
constexpr int kReceiveQueueBytes = 256 * 1024;

}  // namespace

namespace velto {

int open_role_endpoint(unsigned int local_port, unsigned int pms_port) {
    const bool kept =
        g_own_socket > 0 && g_own_socket == server_sockfd && bound_port(g_own_socket) == local_port;
    if (!kept) g_connected.store(false);
    g_connect_wanted.store(false);
    int fd = role_socket(local_port);
    if (fd <= 0) return 0;
    if (bound_port(fd) != local_port) {
        velto::write_logf("SVR_UDP: port %u is taken by another process\n", local_port);
        return 0;
    }
    int queue = kReceiveQueueBytes;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    // The kernel counts the datagrams it drops on a full queue, so they can be reported.
    int count_drops = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &count_drops, sizeof count_drops);
    server_sockfd = fd;
    g_own_socket = fd;
    velto::write_logf("SVR_UDP: Ok\n");
    if (udp_client_init(kLoopback, pms_port, &send_to_pms) != 1) return 0;
    velto::write_logf("PMS_UDP: Ok\n");
    return 1;
}

void want_cash_peer() {
    g_connect_wanted = true;
}

void set_udp_ready() {
    g_udp_ready.store(true, std::memory_order_release);
}

int send_text(const char *text, sockaddr_in *to) {
    // Peers read the text as a C string, so its NUL travels with it.
    const int len = static_cast<int>(std::strlen(text)) + 1;
    int n = udp_send(server_sockfd, const_cast<char *>(text), len, to);
    // A connected socket holds the error of an earlier datagram that found no listener
    // ("port unreachable") and fails the next send with it, before anything is sent: that
    // send goes out once more, now that the error is cleared.
    if (n < 0 && errno == ECONNREFUSED) {
        n = udp_send(server_sockfd, const_cast<char *>(text), len, to);
    }
    return n;
}

}  // namespace velto
