// The one way a text message leaves the process's UDP socket. Internal to the library.
#ifndef VELTO_SRC_NET_MESSAGES_H
#define VELTO_SRC_NET_MESSAGES_H

#include <netinet/in.h>

namespace velto {

// Sends text with its terminating NUL (length + 1 bytes) as one datagram from
// server_sockfd to *to. udp_send's result.
int send_text(const char *text, sockaddr_in *to);

}  // namespace velto

#endif
