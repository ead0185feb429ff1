// The cash machine's entry (APM role): the service loop, and what it does with the
// bill and coin acceptors when the kiosk asks it to switch them or to report money. The
// hooks here drive the devices and say what they did; the service answers the kiosk.
#include <cstdio>

#include "base/device_state.h"
#include "base/device_table.h"
#include "base/line_io.h"
#include "base/log_internal.h"
#include "devices/bill_escrow.h"
#include "net/apm_service.h"
#include "velto/api_apm.h"
#include "velto/devices.h"
#include "velto/net.h"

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

// A note handed back to the customer is money the customer saw go back: logged and
// reported to the PMS ("apm_note_returned: amount=<NT$>", or "code=<hh>" for a note the
// kiosk does not know), so that a complaint about it can be settled. A return command
// that could not be written leaves the note in escrow, for the next switch of the
// acceptor to give back: logged.
void note_handed_back(const char *name, const velto::ReturnedNote &note, const char *where) {
    if (!note.any) return;
    char what[32];
    if (note.value > 0) {
        std::snprintf(what, sizeof what, "NT$%d", note.value);
    } else {
        std::snprintf(what, sizeof what, "unknown kind (code %02X)", note.code);
    }
    if (!note.sent) {
        velto::write_logf("%s: note of %s %scould not be returned\n", name, what, where);
        return;
    }
    velto::write_logf("%s: note of %s %sreturned\n", name, what, where);
    char message[64];
    if (note.value > 0) {
        std::snprintf(message, sizeof message, "apm_note_returned: amount=%d\n", note.value);
    } else {
        std::snprintf(message, sizeof message, "apm_note_returned: code=%02X\n", note.code);
    }
    send_pms_message(message);
}

// A note still in escrow when the acceptor is switched is given back: at a disable the
// payment is over, and before an enable it belongs to an earlier customer.
void return_escrowed_note(const char *name) {
    velto::ReturnedNote note;
    velto::bill_return_escrow(&Comport_bill, &note);
    note_handed_back(name, note, "in escrow ");
}

// Switches one acceptor on or off. A note in escrow is returned before an enable and
// after a disable; coins read by a disable are reported as money. An acceptor start-up
// left not ready is not touched: it fails at once, as it would after every try. Each
// hook holds the acceptor's line lock, so that a status snapshot never cuts into it.
velto::AcceptorReport switch_one(velto::Acceptor a, bool enable) {
    velto::AcceptorReport r;
    const velto::Device device =
        a == velto::Acceptor::kBill ? velto::Device::Bill : velto::Device::Coin;
    if (!velto::device_enabled(device)) return r;
    r.in_use = true;
    velto::DeviceUse use(device);
    if (!use) {
        velto::write_logf("%s: not ready since start-up\n",
                          a == velto::Acceptor::kBill ? (enable ? "bill_enable" : "bill_disable")
                                                      : (enable ? "coin_enable" : "coin_disable"));
        return r;
    }
    if (a == velto::Acceptor::kBill) {
        const char *name = enable ? "bill_enable" : "bill_disable";
        if (enable) return_escrowed_note(name);
        r.switched = switch_acceptor(enable ? bill_enable : bill_disable, &Comport_bill, name);
        if (!enable) return_escrowed_note(name);
        return r;
    }
    const char *name = enable ? "coin_enable" : "coin_disable";
    r.switched = switch_acceptor(enable ? coin_enable : coin_disable, &Comport_coin, name);
    if (!enable) {
        // Coins that dropped while the acceptor was being switched off were read by the
        // disable exchange and set aside: they are this customer's money and are answered
        // before the outcome, as a paid-dollar poll would.
        int v = coin_polling(&Comport_coin);
        velto::write_logf("coin_disable: coin_polling(coin)=%d\n", v);
        if (v > 0) r.money = v;
    }
    return r;
}

velto::AcceptorReport enable(velto::Acceptor a) {
    return switch_one(a, true);
}

velto::AcceptorReport disable(velto::Acceptor a) {
    return switch_one(a, false);
}

// One poll of one acceptor: NT$100 notes only (other notes are returned), and coins. An
// acceptor start-up left not ready is not polled (it cannot have taken money).
velto::AcceptorReport paid_dollar(velto::Acceptor a) {
    velto::AcceptorReport r;
    const velto::Device device =
        a == velto::Acceptor::kBill ? velto::Device::Bill : velto::Device::Coin;
    if (!velto::device_enabled(device)) return r;
    velto::DeviceUse use(device);
    if (!use) return r;
    if (a == velto::Acceptor::kBill) {
        r.in_use = true;
        // Only NT$100 notes are taken; any other is handed back to the customer.
        velto::ReturnedNote note;
        int v = velto::bill_polling_hundreds(&Comport_bill, &note);
        velto::write_logf("bill_polling=%d\n", v);
        note_handed_back("bill_polling", note, "");  // "... returned"
        if (v > 0) r.money = v;
        return r;
    }
    r.in_use = true;
    int v = coin_polling(&Comport_coin);
    velto::write_logf("coin_polling(coin)=%d\n", v);
    if (v > 0) r.money = v;
    return r;
}

}  // namespace

extern "C" void ruva_process_shared_apm(void) {
    velto::apm_serve(velto::CashAcceptors{enable, disable, paid_dollar});
}
