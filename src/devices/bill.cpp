// Bill acceptor: single command bytes from the kiosk, one- or two-byte messages back.
// An inserted note waits in escrow (0x81 + note code) until the kiosk stacks it (0x02)
// or gives it back (0x0F).
#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/trace.h"
#include "base/device_table.h"
#include "base/line_io.h"
#include "devices/acceptor_state.h"
#include "devices/bill_escrow.h"
#include "velto/devices.h"

namespace {

// Commands, each sent as one byte.
constexpr unsigned char kReset = 0x30;
constexpr unsigned char kAccept = 0x02;  // also the answer to the power-up message
constexpr unsigned char kReject = 0x0F;
constexpr unsigned char kEnable = 0x3E;
constexpr unsigned char kDisable = 0x5E;
constexpr unsigned char kStatus = 0x0C;

// Messages from the acceptor.
constexpr unsigned char kPowerUp[2] = {0x80, 0x8F};
constexpr unsigned char kEscrow = kVeltoBillEscrow;  // followed by the note code
constexpr unsigned char kStatusEnabled = 0x3E;       // first byte of the status reply

constexpr int kResetPauseMs = 200;    // between the reset and each read of its reply
constexpr int kCommandPauseMs = 100;  // after enable/disable bytes and a status request
constexpr int kEnableRepeats = 3;

using Note = VeltoBillNote;
// Every note the acceptor knows (the public table); bill_polling takes the first only.
constexpr const Note (&kNotes)[4] = kVeltoBillNotes;
constexpr int kAllNotes = 4;
constexpr int kHundredOnly = 1;

int send_byte(MyPort *port, unsigned char b) {
    return velto::line_send(port, &b, 1) ? 1 : 0;
}

int send_repeated(MyPort *port, unsigned char b) {
    int ok = 0;
    for (int i = 0; i < kEnableRepeats; ++i) {
        ok = send_byte(port, b);
        velto::pause_ms(kCommandPauseMs);
    }
    return ok;
}

// The value in NT$ of note code `code`, 0 for a code the kiosk does not know.
int note_value(unsigned char code) {
    for (const Note &note : kNotes) {
        if (note.code == code) return note.value;
    }
    return 0;
}

// One poll: the escrow message of a note among the first `accepted` of kNotes is
// stacked and its value returned; any other message is answered with a reject, and a
// note given back that way is described in *returned (when not null).
int poll_notes(MyPort *port, int accepted, velto::ReturnedNote *returned) {
    unsigned char rx[velto::kRecvSize];
    int n = velto::line_read(port, rx);
    if (n < 2) return 0;  // nothing, or a lone byte that cannot be judged
    if (rx[0] == kEscrow) {
        for (int i = 0; i < accepted; ++i) {
            if (rx[1] != kNotes[i].code) continue;
            // The note counts once the stack command has gone out; if it could not be
            // written the note stays in escrow and is not counted.
            return bill_accept(port) == 1 ? kNotes[i].value : 0;
        }
        const int sent = bill_reject(port);
        if (returned != nullptr) {
            returned->any = true;
            returned->code = rx[1];
            returned->value = note_value(rx[1]);
            returned->sent = sent == 1;
        }
        return 0;
    }
    bill_reject(port);
    return 0;
}

// The last intake command that went out whole, for the status snapshot.
std::atomic<int> g_intake{-1};

}  // namespace

int bill_init(MyPort *port) {
    return velto::open_device(port, velto::Device::Bill);
}

int bill_reset(MyPort *port) {
    velto::line_discard(port);
    send_byte(port, kReset);
    velto::pause_ms(kResetPauseMs);

    // Two reads of the reply are the most one reset takes: 2 x 255 bytes.
    unsigned char reply[1024];
    std::memset(reply, 0, sizeof reply);
    int n = velto::line_read(port, reply);
    if (n <= 0) {
        velto::trace_puts("bill_reset: recv(second)");
        velto::pause_ms(kResetPauseMs);
        n = velto::line_read(port, reply);
    }
    int len = n > 0 ? n : 0;
    if (len < 2) {
        // The power-up message may come in two pieces, or only now: one more read.
        velto::pause_ms(kResetPauseMs);
        int more = velto::line_read(port, reply + len);
        if (more > 0) len += more;
    }
    velto::log_rx_bytes("bill_reset: rx_data=", reply, len);

    if (len < 2 || reply[0] != kPowerUp[0] || reply[1] != kPowerUp[1]) return 0;
    return send_byte(port, kAccept);
}

int velto::bill_status_byte(MyPort *port) {
    velto::line_discard(port);
    send_byte(port, kStatus);
    velto::pause_ms(kCommandPauseMs);
    unsigned char rx[velto::kRecvSize];
    int n = velto::line_read(port, rx);
    if (n <= 0) return -1;
    velto::log_rx_bytes("bill_status: rx_data=", rx, n);
    return rx[0];
}

int bill_status(MyPort *port) {
    return velto::bill_status_byte(port) == kStatusEnabled ? 1 : 0;
}

int bill_enable(MyPort *port) {
    int r = send_repeated(port, kEnable);
    if (r == 1) g_intake.store(1);
    return r;
}

int bill_disable(MyPort *port) {
    int r = send_repeated(port, kDisable);
    if (r == 1) g_intake.store(0);
    return r;
}

int velto::bill_intake() {
    return g_intake.load();
}

int bill_accept(MyPort *port) {
    return send_byte(port, kAccept);
}

int bill_reject(MyPort *port) {
    return send_byte(port, kReject);
}

int bill_polling(MyPort *port) {
    return poll_notes(port, kHundredOnly, nullptr);
}

int bill_polling2(MyPort *port) {
    return poll_notes(port, kAllNotes, nullptr);
}

int velto::bill_polling_hundreds(MyPort *port, ReturnedNote *returned) {
    return poll_notes(port, kHundredOnly, returned);
}

void velto::bill_return_escrow(MyPort *port, ReturnedNote *returned) {
    *returned = ReturnedNote{};
    unsigned char rx[velto::kRecvSize];
    int n = velto::line_read(port, rx);
    if (n < 2 || rx[0] != kEscrow) return;
    velto::log_rx_bytes("bill_return_escrow: rx_data=", rx, n);
    returned->any = true;
    returned->code = rx[1];
    returned->value = note_value(rx[1]);
    returned->sent = bill_reject(port) == 1;
}
