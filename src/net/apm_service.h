// The serving side of the cash commands: the cash machine's (APM role) service loop.
// Internal to the library.
#ifndef VELTO_SRC_NET_APM_SERVICE_H
#define VELTO_SRC_NET_APM_SERVICE_H

namespace velto {

// The cash machine's two acceptors, in the order their answers go out.
enum class Acceptor { kBill, kCoin };

// What one acceptor did for a request, for the service to answer: the money it read
// (answered first, as "<NT$>$") and, for a switch, whether it switched.
struct AcceptorReport {
    // False when the configuration switches the acceptor off: it was not touched and
    // nothing is answered for it.
    bool in_use = false;
    bool switched = false;
    // NT$ the acceptor read for this request (a note, or the coins of one poll), 0 for
    // none. The customer's money: answered, never dropped.
    int money = 0;
};

// What the service drives for the three acceptor commands: the bill and coin acceptors,
// supplied by the entry that starts the service. Each hook does its device work for one
// acceptor, logs it and returns what it did; it sends nothing. The service answers the
// request from the reports, acceptor by acceptor as each one is done.
struct CashAcceptors {
    AcceptorReport (*enable)(Acceptor a);       // "enable_payment"
    AcceptorReport (*disable)(Acceptor a);      // "disable_payment"
    AcceptorReport (*paid_dollar)(Acceptor a);  // "paid_dollar"
};

// The service loop: checks the deployment settings (any that is not sound, such as a
// bad VELTO_APM_ALLOW or VELTO_APM_CHANGE_HOST, ends the process), then serves requests
// one at a time, forever.
[[noreturn]] void apm_serve(const CashAcceptors &acceptors);

}  // namespace velto

#endif
