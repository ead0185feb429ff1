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

// The set-up both roles share (init_udp, init_udp_apm): the socket on the role's own port
// (2001 or 3001) and the PMS record (127.0.0.1 at pms_port). Logs "SVR_UDP: Ok" and
// "PMS_UDP: Ok". A port that another process holds ends the set-up: this role would
// receive nothing, and the other process everything meant for it. 1 set up, else 0.
int open_role_endpoint(unsigned int local_port, unsigned int pms_port);
// Main role: from now on the socket is to be connected to send_to_apm (connect_cash_peer).
void want_cash_peer();
// The set-up is finished: udp_ready() is true from now on.
void set_udp_ready();

}  // namespace velto

#endif
