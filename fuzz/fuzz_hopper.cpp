// Coin hopper: answers to every command (mode, status, reset, payouts counted and
// whole, error code, remaining coins), any bytes arriving at any of the driver's polls.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velto_fuzz::quiet_process();
    MyPort port;
    velto_fuzz::FakeLine line(port);
    velto_fuzz::Script script(data, size);
    velto_fuzz::Feeder feeder(script, line);
    while (!script.done()) {
        std::uint8_t op = script.byte();
        feeder.next();
        int r = 0;
        switch (op % 9) {
            case 0:
                r = hopper_enter_mode(&port);
                break;
            case 1:
                r = hopper_status(&port);
                break;
            case 2:
                r = hopper_reset(&port);
                break;
            case 3:
                r = hopper_dispense(&port, 1 + op / 9 % 12);  // 11 and 12 are refused
                break;
            case 4:
                r = hopper_dispense_all(&port);
                break;
            case 5:
                r = hopper_accept(&port);
                break;
            case 6:
                r = hopper_error_code(&port);
                if (r < -1 || r > 255) __builtin_trap();
                r = 0;
                break;
            default:
                r = hopper_remaining_coin(&port);
                if (r < -1 || r > 65535) __builtin_trap();
                r = 0;
                break;
        }
        if (r != 0 && r != 1) __builtin_trap();
        line.drain();
    }
    return 0;
}
