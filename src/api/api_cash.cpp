// The cash payment entries of the main role: the cash machine's acceptors through the
// cash commands over UDP, this machine's own acceptors polled directly, and the check of
// the cash channel.
#include <cstdio>

#include "base/device_state.h"
#include "base/device_table.h"
#include "base/log_internal.h"
#include "net/apm_check.h"
#include "velto/api_cash.h"
#include "velto/devices.h"
#include "velto/net.h"

namespace {

void zero(int *out) {
    if (out != nullptr) *out = 0;
}

}  // namespace

extern "C" {

int ruva_enable_payment(void) {
    return send_apm_enable_payment() == 0 ? 0 : -1;
}

int ruva_disable_payment(void) {
    return send_apm_disable_payment() == 0 ? 0 : -1;
}

int ruva_paid_dollar(void) {
    return send_apm_paid_dollar();
}

int ruva_paid2_dollar(void) {
    // An acceptor start-up left not ready is skipped like a disabled one: nothing is
    // polled, so nothing can have been taken from it.
    if (velto::device_enabled(velto::Device::Bill)) {
        velto::DeviceUse bill(velto::Device::Bill);
        if (bill) {
            int v = bill_polling2(&Comport_bill);
            velto::write_logf("ruva_paid2_dollar: bill_polling2=%d\n", v);
            if (v > 0) return v;
        }
    }
    if (velto::device_enabled(velto::Device::Coin)) {
        velto::DeviceUse coin(velto::Device::Coin);
        if (!coin) return 0;
        int v = coin_polling(&Comport_coin);
        velto::write_logf("ruva_paid2_dollar: coin_polling(coin)=%d\n", v);
        if (v > 0) return v;
    }
    return 0;
}

int ruva_return_change(int amount, int *count50, int *count10, int *count5, int *count1,
                       int *extra) {
    velto::write_logf("ruva_return_change: changes=%d\n", amount);
    int r = send_apm_return_change(amount, count50, count10, count5, count1, extra);
    if (r == VELTO_CHANGE_UNKNOWN) {
        // Coins may have been paid: the host must not ask again, and the operator settles
        // it; the late answer, when one comes, is reported as well.
        velto::write_logf("ruva_return_change: outcome unknown, changes=%d\n", amount);
        char message[64];
        std::snprintf(message, sizeof message, "apm_change_unknown: amount=%d\n", amount);
        send_pms_message(message);
        return VELTO_CHANGE_UNKNOWN;
    }
    return r == 0 ? 0 : -1;
}

int ruva_return_change_http(int specialid, int amount, int *count50, int *count10, int *count5,
                            int *count1, int *extra) {
    velto::write_logf("ruva_return_change_http: changes=%d\n", amount);
    send_apm_return_change_http(specialid, amount, count50, count10, count5, count1, extra);
    for (int *out : {count50, count10, count5, count1, extra}) zero(out);
    return 0;
}

int ruva_check_apm_channel(char *detail, int size) {
    return velto::apm_check_channel(detail, size);
}

}  // extern "C"
