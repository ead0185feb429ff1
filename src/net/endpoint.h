// State of the process's UDP endpoint shared inside the library.
#ifndef VELTO_SRC_NET_ENDPOINT_H
#define VELTO_SRC_NET_ENDPOINT_H

namespace velto {

// True once init_udp or init_udp_apm has finished: server_sockfd and the destination
// records are set and may be read by any thread (the watchdog waits for this).
bool udp_ready();

}  // namespace velto

#endif
