// Coin acceptor: polls over a line that delivers any sequence of reads (each of any
// length, including none), with command exchanges in between that set bytes aside for
// the next poll. The carry-over store must stay inside its bound and a poll can never
// count more money than the reports it was given could hold.
#include "fuzz_support.h"

namespace {

constexpr int kCarryCap = 2048 - 255;  // the driver's bound on its carry-over store
constexpr int kReportLen = 6;          // 90 06 12 <code> 03 <sum>
constexpr int kLargestCoin = 50;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velto_fuzz::quiet_process();
    MyPort port;
    velto_fuzz::FakeLine line(port);
    velto_fuzz::Script script(data, size);
    rx_coin_buffer_len = 0;
    velto_fuzz::Feeder feeder(script, line);
    long long counted = 0;
    while (!script.done()) {
        std::uint8_t op = script.byte();
        feeder.next();
        switch (op % 8) {
            case 0:
                coin_enable(&port);
                break;
            case 1:
                coin_disable(&port);
                break;
            case 2:
                coin_status(&port);
                break;
            default: {
                int v = coin_polling(&port);
                if (v < 0) __builtin_trap();
                counted += v;
                break;
            }
        }
        if (rx_coin_buffer_len < 0 || rx_coin_buffer_len > kCarryCap) __builtin_trap();
        // Every coin counted needs a report among the bytes the device sent.
        if (counted > feeder.delivered() / kReportLen * kLargestCoin) __builtin_trap();
        line.drain();
    }
    return 0;
}
