// Bill acceptor: the reset's power-up reply (over up to three reads), status replies
// and escrow messages during polls, from a line that delivers any bytes at any pause.
// A poll pays out only a known note value and never anything for a note it did not see.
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
        switch (op % 6) {
            case 0:
                r = bill_reset(&port);
                if (r != 0 && r != 1) __builtin_trap();
                break;
            case 1:
                r = bill_status(&port);
                if (r != 0 && r != 1) __builtin_trap();
                break;
            case 2:
                bill_enable(&port);
                break;
            case 3:
                r = bill_polling(&port);
                if (r != 0 && r != 100) __builtin_trap();
                break;
            default:
                r = bill_polling2(&port);
                if (r != 0 && r != 100 && r != 200 && r != 500 && r != 1000) __builtin_trap();
                break;
        }
        line.drain();
    }
    return 0;
}
