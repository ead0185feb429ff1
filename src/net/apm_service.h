// The serving side of the cash commands: the cash machine's (APM role) service loop.
// Internal to the library.
#ifndef VELTO_SRC_NET_APM_SERVICE_H
#define VELTO_SRC_NET_APM_SERVICE_H

#include <netinet/in.h>

#include <cstdint>

namespace velto {

// What the service drives for the three acceptor commands: the bill and coin
// acceptors, supplied by the entry that starts the service. Each answers the request
// itself, with apm_answer, to the address it came from.
struct CashAcceptors {
    void (*enable)(const sockaddr_in &from);       // "enable_payment"
    void (*disable)(const sockaddr_in &from);      // "disable_payment"
    void (*paid_dollar)(const sockaddr_in &from);  // "paid_dollar"
};

// Sends text with its NUL to the address a request came from (with the key: tagged for
// the request being served).
void apm_answer(const char *text, const sockaddr_in &to);
// The same for an amount answered again with its sequence number in the session.
void apm_answer_seq(const char *text, std::uint32_t seq, const sockaddr_in &to);
// Answers an amount in NT$ as "<amount>$".
void apm_answer_amount(int value, const sockaddr_in &to);

// The service loop: checks the deployment settings (any that is not sound, such as a
// bad VELTO_APM_ALLOW or VELTO_APM_CHANGE_HOST, ends the process), then serves requests
// one at a time, forever.
[[noreturn]] void apm_serve(const CashAcceptors &acceptors);

}  // namespace velto

#endif
