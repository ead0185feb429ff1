// State of the process's UDP endpoint shared inside the library.
#ifndef VELTO_SRC_NET_ENDPOINT_H
#define VELTO_SRC_NET_ENDPOINT_H

namespace velto {

// True once init_udp or init_udp_apm has finished: server_sockfd and the destination
// records are set and may be read by any thread (the watchdog waits for this).
bool udp_ready();

// Main role: connects the socket to the cash machine (send_to_apm) so that the kernel
// hands it nothing from anyone else. Tried by init_udp and again before each cash
// command while the board's network cannot reach the address yet. True once connected;
// false in the APM role.
bool connect_cash_peer();

}  // namespace velto

#endif
