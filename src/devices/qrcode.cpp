// QR code scanner driver: the six switching commands on the scanner's serial line.
#include <cstdio>

#include "base/trace.h"
#include "base/device_table.h"
#include "base/line_io.h"
#include "velto/qrcode.h"

namespace {

// Frame: 57 00 <setting> 00 01 00 <value> <CRC-16/ARC over bytes 0..6, low byte first>
// 50 41.
constexpr int kFrameSize = 11;
using Frame = unsigned char[kFrameSize];

constexpr Frame kLightOn = {0x57, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x47, 0x05, 0x50, 0x41};
constexpr Frame kLightOff = {0x57, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02, 0x07, 0x04, 0x50, 0x41};
constexpr Frame kTargetOn = {0x57, 0x00, 0x06, 0x00, 0x01, 0x00, 0x01, 0x3E, 0xC5, 0x50, 0x41};
constexpr Frame kTargetOff = {0x57, 0x00, 0x06, 0x00, 0x01, 0x00, 0x02, 0x7E, 0xC4, 0x50, 0x41};
constexpr Frame kStart = {0x57, 0x00, 0x76, 0x00, 0x01, 0x00, 0x01, 0x7F, 0x0E, 0x50, 0x41};
constexpr Frame kStop = {0x57, 0x00, 0x76, 0x00, 0x01, 0x00, 0x00, 0xBE, 0xCE, 0x50, 0x41};

constexpr int kAnswerWaitMs = 200;  // before each of the three reads

// One command exchange: flush what the scanner sent earlier, write the frame, then read
// up to three times 200 ms apart. name labels the retry lines, label the answer line.
int command(MyPort *port, const Frame &frame, const char *name, const char *label) {
    if (port == nullptr) return 0;
    velto::line_flush_input(port);
    velto::line_write(port, frame, kFrameSize);  // an unanswered frame shows in the reads

    unsigned char buf[velto::kRecvSize];
    velto::pause_ms(kAnswerWaitMs);
    int n = velto::line_read(port, buf);
    if (n <= 0) {
        velto::trace("%s: recv(second)\n", name);
        velto::pause_ms(kAnswerWaitMs);
        n = velto::line_read(port, buf);
    }
    if (n <= 0) {
        velto::trace("%s: recv(third)\n", name);
        velto::pause_ms(kAnswerWaitMs);
        n = velto::line_read(port, buf);
    }
    if (n <= 0) return 0;

    velto::trace("%s", label);
    for (int i = 0; i < n; ++i) velto::trace("%02X ", buf[i]);
    velto::trace("\n");
    return 1;
}

}  // namespace

int qrcode_init(MyPort *port) {
    return velto::open_device(port, velto::Device::Qrcode);
}

int qrcode_lighton(MyPort *port) {
    return command(port, kLightOn, "qrcode_lighton", "Recv(Lighton): ");
}

int qrcode_lightoff(MyPort *port) {
    return command(port, kLightOff, "qrcode_lightoff", "Recv(Lightoff): ");
}

int qrcode_targeton(MyPort *port) {
    return command(port, kTargetOn, "qrcode_targeton", "Recv(Targeton): ");
}

// Prints its answer under the aimer-on label, as the console trace has it.
int qrcode_targetoff(MyPort *port) {
    return command(port, kTargetOff, "qrcode_targetoff", "Recv(Targeton): ");
}

int qrcode_start(MyPort *port) {
    return command(port, kStart, "qrcode_start", "Recv(Start): ");
}

int qrcode_stop(MyPort *port) {
    return command(port, kStop, "qrcode_stop", "Recv(Stop): ");
}
