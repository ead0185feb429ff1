// Change from the kiosk's own hoppers (main role), with the PMS report of a failure.
#include <cstdio>

#include "base/device_state.h"
#include "velto/api_dispensing.h"
#include "velto/api_results.h"
#include "velto/devices.h"
#include "velto/net.h"

namespace {

constexpr velto::Device kHopperOfId[] = {velto::Device::Hopper50, velto::Device::Hopper10,
                                         velto::Device::Hopper5, velto::Device::Hopper1};
constexpr int kHopperIds = sizeof kHopperOfId / sizeof kHopperOfId[0];
constexpr int kMaxCoins = 10;  // the most coins one payout command can ask for

}  // namespace

extern "C" {

int ruva_return_n_changes(int id, int count, int *paid) {
    int r;
    if (id < 0 || id >= kHopperIds || count < 1 || count > kMaxCoins) {
        r = exec_hopper_return(id, count, paid);  // refused or nothing to pay: no exchange
    } else {
        velto::DeviceUse hopper(kHopperOfId[id]);
        if (hopper) {
            r = exec_hopper_return(id, count, paid);
        } else {
            // Nothing sent, no coin came out: the change is still owed, so it is logged
            // and reported like every payout that did not pay.
            if (paid != nullptr) *paid = 0;
            r = VELTO_NOT_READY;
        }
    }
    if (r < 0) {
        char message[128];
        std::snprintf(message, sizeof message, "ruva_return_n_changes: id=%d error: ret_value=%d\n",
                      id, r);
        write_log(message);
        send_pms_message(message);
    }
    return r;
}

int ruva_return_all_changes(int id, int *paid) {
    if (id >= 0 && id < kHopperIds) {
        velto::DeviceUse hopper(kHopperOfId[id]);
        if (!hopper) {
            if (paid != nullptr) *paid = 0;
            return VELTO_NOT_READY;
        }
        return exec_hopper_return_all(id, paid) == 1 ? 0 : -1;
    }
    return exec_hopper_return_all(id, paid) == 1 ? 0 : -1;
}

}  // extern "C"
