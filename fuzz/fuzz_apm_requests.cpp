// The cash machine's service loop: any datagrams as requests (cut or not at "$", any
// command word, amounts and order numbers of any size), with the bill and coin
// acceptors and the change peer answering whatever the input says, all interleaved at
// the loop's pauses. Requests come from this host (the cash machine's default allowed
// sender); the change peer answers from another port. The loop never returns; the harness ends it
// from the pause hook once the input is used up.
#include <cstring>

#include "base/device_table.h"
#include "fuzz_support.h"

namespace {

struct EndOfInput {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velto_fuzz::quiet_process();
    velto_fuzz::FakePeer peer;
    velto_fuzz::FakeLine bill(Comport_bill);
    velto_fuzz::FakeLine coin(Comport_coin);
    std::memset(enable_com, 0, sizeof enable_com);
    rx_coin_buffer_len = 0;
    velto_fuzz::Script script(data, size);
    // One event per pause: a datagram to the service socket (a request, or the change
    // peer's answer), or bytes from the bill or coin acceptor.
    auto next_event = [&] {
        if (script.done()) throw EndOfInput{};
        std::uint8_t op = script.byte();
        std::vector<std::uint8_t> c = script.chunk();
        switch (op % 4) {
            case 0:
                bill.feed(c.data(), c.size());
                break;
            case 1:
                coin.feed(c.data(), c.size());
                break;
            case 2:
                peer.send(c.data(), c.size());  // the kiosk's side
                break;
            default:
                peer.send_second(c.data(), c.size());  // the change peer, or a stranger
                break;
        }
        peer.drain();
        bill.drain();
        coin.drain();
    };
    // The first byte says which acceptors the cash machine has and whether a change
    // peer is set.
    std::uint8_t setup = script.byte();
    velto::set_device_enabled(velto::Device::Bill, (setup & 1) != 0);
    velto::set_device_enabled(velto::Device::Coin, (setup & 2) != 0);
    if ((setup & 4) != 0) send_to_apm = peer.second_address();
    velto_fuzz::on_pause(next_event);
    try {
        ruva_process_shared_apm();
    } catch (const EndOfInput &) {
    }
    velto_fuzz::on_pause(nullptr);
    std::memset(&send_to_apm, 0, sizeof send_to_apm);
    std::memset(enable_com, 0, sizeof enable_com);
    return 0;
}
