// Card terminal link: the response receiver's state machine (STX, data, ETX, LRC,
// rejected frames, over-long input, noise), the acknowledgement reader, the request
// sender and the drain, fed by a line that delivers any bytes before each call and at
// each of the link's pauses, and that may hang up (the terminal unplugged). An accepted frame
// always leaves its data terminated inside the 600-byte bound.
#include "fuzz_support.h"

namespace {

constexpr int kMaxFrame = 603;  // STX + 600 data bytes + ETX + LRC

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velto_fuzz::quiet_process();
    velto_fuzz::FakeLine line(Comport_epay);
    velto_fuzz::Script script(data, size);
    velto_fuzz::Feeder feeder(script, line);
    while (!script.done()) {
        std::uint8_t op = script.byte();
        std::vector<std::uint8_t> c = script.chunk();
        if (op == 0xFF) {
            // The terminal is unplugged: every wait from now on must end, not spin.
            line.hang_up();
            continue;
        }
        switch (op % 4) {
            case 0: {
                // The request goes out as given; the terminal's answer comes at the pauses.
                PutReq(static_cast<int>(c.size()), c.data());
                break;
            }
            case 1: {
                line.feed(c.data(), c.size());
                int r = getACK(1);
                if (r < -1 || r > 1) __builtin_trap();
                break;
            }
            case 2:
                line.feed(c.data(), c.size());
                cleanEDCQ();
                break;
            default: {
                // A response may be longer than one chunk: up to four chunks in all.
                line.feed(c.data(), c.size());
                for (int more = op / 8 % 4; more > 0; --more) {
                    std::vector<std::uint8_t> next = script.chunk();
                    line.feed(next.data(), next.size());
                }
                ReSetPortInfo();
                int r = getRsp(op / 4 % 2 == 0 ? 30 : 0);
                if (r != 1 && r != 0 && r != -1 && r != -3) __builtin_trap();
                if (Epay_CurLen < 0 || Epay_CurLen > kMaxFrame) __builtin_trap();
                if (r == 1) {
                    if (Epay_DataLen < 3 || Epay_DataLen > kMaxFrame) __builtin_trap();
                    if (Epay_Buffer[Epay_DataLen - 3] != 0) __builtin_trap();
                }
                break;
            }
        }
        line.drain();
    }
    // The link keeps bytes read past a frame's end for its next read; the drain takes
    // them, so that nothing of this input reaches the next one.
    cleanEDCQ();
    return 0;
}
