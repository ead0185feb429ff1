// The cash machine's entry (APM role): the service loop, and what it does with the
// bill and coin acceptors when the kiosk asks it to switch them or to report money.
#include <cstdio>

#include "base/device_table.h"
#include "base/line_io.h"
#include "base/log_internal.h"
#include "devices/bill_escrow.h"
#include "net/apm_service.h"
#include "velto/api_apm.h"
#include "velto/devices.h"

namespace {

constexpr int kSwitchTries = 10;  // enable/disable attempts per acceptor
constexpr int kSwitchPauseS = 1;  // after each failed attempt

// Enables or disables one acceptor: up to 10 tries, 1 s after each failure. Logs the
// outcome; true on success.
bool switch_acceptor(int (*fn)(MyPort *), MyPort *port, const char *name) {
    for (int i = 0; i < kSwitchTries; ++i) {
        if ((fn(port) & 0xFF) == 1) {
            velto::write_logf("%s ok\n", name);
            return true;
        }
        velto::pause_s(kSwitchPauseS);
    }
    velto::write_logf("%s: error\n", name);
    return false;
}

// A note still in escrow when the acceptor is switched is given back: at a disable the
// payment is over, and before an enable it belongs to an earlier customer.
void return_escrowed_note(const char *name) {
    int value = velto::bill_return_escrow(&Comport_bill);
    if (value > 0) velto::write_logf("%s: note of NT$%d in escrow returned\n", name, value);
    if (value < 0) velto::write_logf("%s: note in escrow could not be returned\n", name);
}

void handle_switch(bool enable, const sockaddr_in &from) {
    const char *ok = enable ? "enable_payment_ok$" : "disable_payment_ok$";
    const char *err = enable ? "enable_payment_err$" : "disable_payment_err$";
    if (velto::device_enabled(velto::Device::Bill)) {
        const char *name = enable ? "bill_enable" : "bill_disable";
        if (enable) return_escrowed_note(name);
        bool done = switch_acceptor(enable ? bill_enable : bill_disable, &Comport_bill, name);
        if (!enable) return_escrowed_note(name);
        velto::apm_answer(done ? ok : err, from);
    }
    if (velto::device_enabled(velto::Device::Coin)) {
        const char *name = enable ? "coin_enable" : "coin_disable";
        bool done = switch_acceptor(enable ? coin_enable : coin_disable, &Comport_coin, name);
        if (!enable) {
            // Coins that dropped while the acceptor was being switched off were read by
            // the disable exchange and set aside: they are this customer's money and
            // are answered before the outcome, as a paid-dollar poll would.
            int v = coin_polling(&Comport_coin);
            velto::write_logf("coin_disable: coin_polling(coin)=%d\n", v);
            if (v > 0) velto::apm_answer_amount(v, from);
        }
        velto::apm_answer(done ? ok : err, from);
    }
}

void paid_dollar(const sockaddr_in &from) {
    if (velto::device_enabled(velto::Device::Bill)) {
        int v = bill_polling(&Comport_bill);
        velto::write_logf("bill_polling=%d\n", v);
        if (v > 0) velto::apm_answer_amount(v, from);
    }
    if (velto::device_enabled(velto::Device::Coin)) {
        int v = coin_polling(&Comport_coin);
        velto::write_logf("coin_polling(coin)=%d\n", v);
        if (v > 0) velto::apm_answer_amount(v, from);
    }
    velto::apm_answer("0$", from);
}

void enable(const sockaddr_in &from) {
    handle_switch(true, from);
}

void disable(const sockaddr_in &from) {
    handle_switch(false, from);
}

}  // namespace

extern "C" void ruva_process_shared_apm(void) {
    velto::apm_serve(velto::CashAcceptors{enable, disable, paid_dollar});
}
