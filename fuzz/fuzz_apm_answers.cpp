// The kiosk's side of the cash commands: whatever datagrams come back from the cash
// machine (answers, pieces without "$", stale answers of other exchanges, numbers of
// any size) while enable, disable, paid-amount and change requests wait for theirs.
#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velto_fuzz::quiet_process();
    velto_fuzz::FakePeer peer;
    send_to_apm = peer.address();
    velto_fuzz::Script script(data, size);
    // Datagrams arrive while the requesting side pauses between its polls.
    velto_fuzz::Feeder feeder(script, peer);
    while (!script.done()) {
        std::uint8_t op = script.byte();
        feeder.next();
        int counts[5] = {0, 0, 0, 0, 0};
        int r = 0;
        switch (op % 5) {
            case 0:
                r = send_apm_enable_payment();
                break;
            case 1:
                r = send_apm_disable_payment();
                break;
            case 2:
                r = send_apm_paid_dollar();
                if (r < 0) __builtin_trap();  // an amount taken in, or 0
                r = 0;
                break;
            case 3:
                r = send_apm_return_change(op, &counts[0], &counts[1], &counts[2], &counts[3],
                                           &counts[4]);
                break;
            default:
                r = send_apm_return_change(op, nullptr, nullptr, nullptr, nullptr, nullptr);
                break;
        }
        // A change request may also end with its outcome unknown (-2).
        if (r != 0 && r != -1 && r != -2) __builtin_trap();
        peer.drain();
    }
    std::memset(&send_to_apm, 0, sizeof send_to_apm);
    return 0;
}
