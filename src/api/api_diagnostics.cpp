// The diagnostic entries: the order data echoed as passed, and one raw exchange with
// the NT$5 hopper.
#include <cstdio>

#include "base/trace.h"
#include "base/device_state.h"
#include "base/line_io.h"
#include "base/log_internal.h"
#include "velto/api_diagnostics.h"
#include "velto/devices.h"

namespace {

// The one command byte ruva_test writes to the NT$5 hopper after entering its mode; only the first
// reply byte is traced.
constexpr unsigned char kHopperErrorCode = 0x72;
// A pause of 100000 µs (0.1 s) between sending that byte and the single read of the hopper's
// answer.
constexpr int kRuvaTestPauseUs = 100000;

// A null string is traced as "(null)" rather than being passed to %s.
void print_text(const char *name, const char *value) {
    velto::trace("%s=%s\n", name, value != nullptr ? value : "(null)");
}

}  // namespace

extern "C" {

// Traces each argument as passed and always returns 0. The item arrays are read only when all
// three are non-null, for totalitemcounts entries, so a count of zero or less traces no items.
int ruva_param_test(const char *paymentmethod, const char *stayortogo, const char *orderid,
                    const char *orderdate, const char *ordertime, int totalitemcounts,
                    char itemname[][50], int *itemcounts, int *itemprices, int totalprice,
                    int discountamount, int finaltotal) {
    print_text("paymentmethod", paymentmethod);
    print_text("stayortogo", stayortogo);
    print_text("orderid", orderid);
    print_text("orderdate", orderdate);
    print_text("ordertime", ordertime);
    velto::trace("totalitemcounts=%d\n", totalitemcounts);
    if (itemname != nullptr && itemcounts != nullptr && itemprices != nullptr) {
        for (int i = 0; i < totalitemcounts; ++i) {
            // Item names are 50-character slots; print at most their 49 characters.
            velto::trace("itemname[%d]=%.49s\n", i, itemname[i]);
            velto::trace("itemcounts[%d]=%d\n", i, itemcounts[i]);
            velto::trace("itemprices[%d]=%d\n", i, itemprices[i]);
        }
    }
    velto::trace("totalprice=%d\n", totalprice);
    velto::trace("discountamount=%d\n", discountamount);
    velto::trace("finaltotal=%d\n", finaltotal);
    velto::trace_flush();
    return 0;
}

// Returns 0 when the hopper is not ready, its mode was not entered or the send failed, and 1
// otherwise, whatever the read brings back.
int ruva_test(void) {
    velto::DeviceUse hopper(velto::Device::Hopper5);
    if (!hopper) return 0;
    unsigned char rx[velto::kRecvSize] = {};
    // Drained first, so the read below holds only the answer to this one byte.
    velto::line_discard(&Comport_hopper5);
    int r = hopper_enter_mode(&Comport_hopper5);
    // Only the status's low byte is logged, but the check below compares the whole value with 1.
    velto::write_logf("hopper_enter_mode: status=%x\n", static_cast<unsigned>(r & 0xFF));
    if (r != 1) return 0;
    unsigned char cmd = kHopperErrorCode;
    if (!velto::line_send(&Comport_hopper5, &cmd, 1)) return 0;
    velto::pause_us(kRuvaTestPauseUs);
    rx[0] = 0;
    int n = velto::line_read(&Comport_hopper5, rx);
    velto::trace("rx_len=%d rx_data[0] = %02X\n", n, rx[0]);
    velto::trace_flush();
    return 1;
}

}  // extern "C"
