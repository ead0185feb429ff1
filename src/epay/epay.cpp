// The link to the card terminal (EDC): STX, data, ETX, LRC frames on a 9600 baud 7E1
// line, each answered with a doubled control byte, 06 06 (accepted) or 15 15 (rejected).
// The kiosk drains the line, sends its request until the terminal acknowledges it, then
// collects the terminal's response byte by byte within one budget for the whole frame.
// What is already waiting on the line is read in one go; bytes past the end of a frame
// stay in the link's read-ahead for the next read (the drain before the next command).
// Everything here traces to standard output only.
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/device_table.h"
#include "base/trace.h"
#include "base/line_io.h"
#include "epay/epay_internal.h"
#include "epay/epay_record.h"
#include "velto/epay.h"

unsigned char Epay_Buffer[4096];
int Epay_CurLen = 0;
int Epay_DataLen = 0;
int Epay_Flag = 0;
timeval tval = {0, 0};

namespace {

constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char ACK = 0x06;
constexpr unsigned char NAK = 0x15;

constexpr int kFrameBufLen = 4096;
constexpr int kFrameOverhead = 3;                           // STX, ETX, LRC
constexpr int kMaxPayload = kFrameBufLen - kFrameOverhead;  // a request frame fits 4096
constexpr int kMaxRspData = velto::kRecordLen;              // a response is one record
constexpr int kMaxRspFrame = kMaxRspData + kFrameOverhead;  // STX + 600 data + ETX + LRC

constexpr int kSendTries = 3;  // one send and two retries
constexpr int kAckWaitSeconds = 1;
constexpr int kAckWaitExtraUs = 600000;  // each acknowledgement wait is 1.6 s
constexpr int kMaxRejectedFrames = 4;

constexpr int kPutReqDelayUs = 50000;
constexpr int kGetAckDelayUs = 100000;  // lets the whole reply come in
constexpr int kPutAckDelayUs = 50000;
constexpr int kAfterAckDelayUs = 500;
constexpr int kCleanPollUs = 200000;
constexpr int kCleanDelayUs = 200000;
constexpr int kFirstByteDelayUs = 100000;

constexpr char kRule[] = "-----------------------------------------------------------";
static_assert(sizeof kRule - 1 == 59, "the trace's rule is 59 characters");

// The terminal's line with its read-ahead: every read of the link goes through it, so
// that bytes read ahead of a frame's end are handed to the next read in order.
velto::LineReader edc_line(Comport_epay);

// The first two and the last two of n bytes read, for the trace; a position before the
// start or past the end of what was read shows as 00.
struct HeadTail {
    unsigned char h0, h1, t0, t1;
};

HeadTail head_tail(const unsigned char *buf, int n) {
    auto at = [&](int i) -> unsigned char { return (i >= 0 && i < n) ? buf[i] : 0; };
    return HeadTail{at(0), at(1), at(n - 2), at(n - 1)};
}

// Hex dump: two upper-case digits per byte, a blank between bytes and "=" instead before
// the eleventh byte of each line, 20 bytes a line. The digits come from a table and each
// line goes out whole: a card exchange dumps 1200 bytes, and a formatted print per byte
// was most of the exchange's own CPU time.
void hex_dump(const unsigned char *data, int len) {
    constexpr int kPerLine = 20;
    constexpr char kDigits[] = "0123456789ABCDEF";
    char line[kPerLine * 3 + 2];  // 20 x "XX" + 19 separators + "\n" + NUL
    int pos = 0;
    for (int i = 0; i < len; ++i) {
        int col = i % kPerLine;
        if (col != 0) line[pos++] = (col == kPerLine / 2) ? '=' : ' ';
        line[pos++] = kDigits[data[i] >> 4];
        line[pos++] = kDigits[data[i] & 0x0F];
        if (col == kPerLine - 1) {
            line[pos++] = '\n';
            line[pos] = '\0';
            velto::trace_text(line);
            pos = 0;
        }
    }
    if (pos > 0) {
        line[pos++] = '\n';
        line[pos] = '\0';
        velto::trace_text(line);
    }
}

// Waits for the terminal's line within budget_us microseconds; *left_us receives the
// budget left (0 after a time-out). Bytes already read ahead are there at once and take
// nothing of the budget.
int wait_line(long long budget_us, long long *left_us) {
    if (edc_line.held() > 0) {
        *left_us = budget_us;
        return 1;
    }
    const velto::Deadline until = velto::Deadline::after_us(budget_us);
    const int w = edc_line.wait_readable(until);
    *left_us = w == 0 ? 0 : until.left_us();
    return w;
}

void print_time_left(int last_read) {
    velto::trace("\ttime left: %d.%06d secs\tLen:[%3d/%3d]\n", static_cast<int>(tval.tv_sec),
                 static_cast<int>(tval.tv_usec), last_read, Epay_CurLen);
}

}  // namespace

unsigned char epay_init(MyPort *edc_port) {
    if (edc_port == &Comport_epay) edc_line.clear();  // nothing of an earlier line is kept
    return velto::open_device(edc_port, velto::Device::Epay) == 1 ? 1 : 0;
}

void epay_flush(MyPort *edc_port) {
    velto::line_flush_output(edc_port);
}

void cleanEDCQ() {
    velto::trace_puts("Clean EDC Queue...");
    for (;;) {
        unsigned char buf[512];
        std::memset(buf, 0, sizeof buf);
        long long left_us = 0;
        int w = wait_line(kCleanPollUs, &left_us);
        if (w < 0) {
            velto::trace_puts("\t -> select -1");
            return;
        }
        if (w == 0) {
            velto::trace_puts("\tNo more Data...");
            return;
        }
        const timeval left = velto::us_timeval(left_us);
        velto::trace("\ttime left: %d.%d secs...\n", static_cast<int>(left.tv_sec),
                     static_cast<int>(left.tv_usec));
        velto::trace("\tdelay %d µsecs for clean data...\n", kCleanDelayUs);
        velto::pause_us(kCleanDelayUs);
        int n = edc_line.read(buf);
        HeadTail ht = head_tail(buf, n);
        velto::trace("\tgot data len=%d [%02X-%02X...%02X-%02X]\n", n, ht.h0, ht.h1, ht.t0, ht.t1);
        if (n <= 0) {
            velto::trace_puts("\tDone");
            return;
        }
    }
}

int getACK(int seconds) {
    unsigned char reply[kFrameBufLen];
    std::memset(reply, 0, sizeof reply);
    velto::trace("\tWait ACK in %d.%d secs...", seconds, kAckWaitExtraUs);
    long long left_us = 0;
    int w = wait_line(static_cast<long long>(seconds) * 1000000 + kAckWaitExtraUs, &left_us);
    if (w < 0) {
        velto::trace_puts(" -> select -1");
        return -1;
    }
    if (w == 0) {
        velto::trace_puts(" -> TimeOut");
        return 0;
    }
    const timeval left = velto::us_timeval(left_us);
    velto::trace("time left: %d.%d secs...\n", static_cast<int>(left.tv_sec),
                 static_cast<int>(left.tv_usec));
    velto::trace("\tdelay %d µsecs for get ack...\n", kGetAckDelayUs);
    velto::pause_us(kGetAckDelayUs);
    int n = edc_line.read(reply);
    velto::trace("read len=%d\n", n);
    if (n <= 0) {
        velto::trace(" -> readlen(%d)\n", n);
        return 0;
    }
    HeadTail ht = head_tail(reply, n);
    velto::trace(" -> got [%02X-%02X](%d)[%02X-%02X]\n", ht.h0, ht.h1, n, ht.t0, ht.t1);
    if (n < 2) return 0;  // a single byte is never an acknowledgement
    if (ht.h0 == ACK && ht.h1 == ACK) {
        velto::trace(" -> got ACK(%d)\n", n);
        return 1;
    }
    if (ht.t0 == ACK && ht.t1 == ACK) {  // the acknowledgement came after other bytes
        velto::trace(" -> got ACK2(%d)\n", n);
        return 1;
    }
    if (ht.h0 == NAK && ht.h1 == NAK) {
        velto::trace(" -> got NAK(%d)\n", n);
        return 0;
    }
    if (ht.t0 == NAK && ht.t1 == NAK) {
        velto::trace(" -> got NAK2(%d)\n", n);
        return 0;
    }
    return 0;
}

int PutReq(int size, unsigned char *payload) {
    // The frame is built in a 4096-byte buffer: refuse what would not fit, and send
    // nothing.
    if (payload == nullptr || size < 0 || size > kMaxPayload) return 0;
    unsigned char frame[kFrameBufLen];
    frame[0] = STX;
    std::memcpy(frame + 1, payload, static_cast<std::size_t>(size));
    frame[size + 1] = ETX;
    unsigned char lrc = 0;
    for (int i = 1; i <= size + 1; ++i) lrc ^= frame[i];  // data and ETX
    frame[size + 2] = lrc;

    velto::trace("%s\n", kRule);
    velto::trace("%02X\n", STX);
    hex_dump(payload, size);
    velto::trace("%02X %02X\n", ETX, lrc);

    for (int attempt = 0; attempt < kSendTries; ++attempt) {
        velto::trace("\tdelay %d µsecs for put req...\n", kPutReqDelayUs);
        velto::pause_us(kPutReqDelayUs);
        if (attempt == 0) {
            velto::trace("\tSend Data to EDC [%02X]....", lrc);
        } else {
            velto::trace("\tSend Data to EDC - (retry %d time)[%02X]....", attempt, lrc);
        }
        velto::line_write(&Comport_epay, frame, size + kFrameOverhead);  // the ACK tells
        velto::trace_puts("\tdone");
        if (getACK(kAckWaitSeconds) == 1) {
            velto::trace_puts("\t\tdone");
            return 1;
        }
    }
    velto::trace("\n");
    return 0;
}

void putACK(unsigned char code) {
    velto::trace_text(code == NAK ? "==> send NAK" : "==> send ACK");
    velto::trace("\tdelay %d µsecs for put ack...\n", kPutAckDelayUs);
    velto::pause_us(kPutAckDelayUs);
    const unsigned char pair[2] = {code, code};
    velto::line_write(&Comport_epay, pair, 2);
    velto::trace("\tdelay %d µsecs for finist ack...\n", kAfterAckDelayUs);
    velto::pause_us(kAfterAckDelayUs);
    velto::trace_puts("\t\t\t\tdone");
}

void ReSetPortInfo() {
    Epay_Flag = 0;
    Epay_CurLen = 0;
    Epay_DataLen = 0;
    std::memset(Epay_Buffer, 0, sizeof Epay_Buffer);
    epay_flush(&Comport_epay);
}

int lrcOK() {
    if (Epay_CurLen < 2 || Epay_CurLen > static_cast<int>(sizeof Epay_Buffer)) return 0;
    unsigned char lrc = 0;
    for (int i = 1; i <= Epay_CurLen - 2; ++i) lrc ^= Epay_Buffer[i];
    unsigned char got = Epay_Buffer[Epay_CurLen - 1];
    velto::trace("lrc=%02X, getlrc=%02X\n", lrc, got);
    return lrc == got ? 1 : 0;
}

namespace {

// The receiver of one response (getRsp): where it is in the frame, how many frames it
// has rejected, and its wait budget. The frame is assembled in Epay_Buffer, Epay_CurLen
// bytes long; tval shows the time left.
enum RecvStatus {
    kWaitStx = 0,     // noise before a frame is dropped one byte at a time
    kInFrame = 1,     // data bytes up to ETX
    kOverLength = 2,  // past 600 data bytes, still waiting for ETX
    kWaitLrc = 3,     // the next byte is the LRC
    kRejected = 4,    // NAK sent; the next byte is dropped with the frame
    kAccepted = 5,    // ACK sent; the data is at the start of Epay_Buffer
};

struct Receiver {
    RecvStatus status = kWaitStx;
    int rejected = 0;
    int last_read = 0;      // count of the last read, for the trace
    long long left_us = 0;  // budget left after the last byte read
};

// Waits for the next byte within the budget: the whole budget before the first byte of
// the call, else what was left after the last byte, so that the whole response (not
// each byte) must come within it. 1 a byte is waiting, else getRsp's result (0 time-out,
// -1 wait error), traced.
int wait_byte(Receiver &rx, long long budget_us) {
    if (Epay_Flag == 0) {
        rx.left_us = budget_us;
        tval = velto::us_timeval(budget_us);
        velto::trace("\tWait Rsp in %d.%d secs...\n", static_cast<int>(tval.tv_sec),
                     static_cast<int>(tval.tv_usec));
    }
    long long left_us = 0;
    int w = wait_line(rx.left_us, &left_us);
    tval = velto::us_timeval(left_us);
    if (w < 0) {
        velto::trace_puts("\t-> select -1");
        return -1;
    }
    if (w == 0) {
        velto::trace_puts("\t-> TimeOut");
        return 0;
    }
    if (Epay_Flag == 0) {
        print_time_left(rx.last_read);
        velto::trace("\tdelay %d µsecs for get data...\n", kFirstByteDelayUs);
        velto::pause_us(kFirstByteDelayUs);
    }
    return 1;
}

// Takes the next byte into Epay_Buffer. 1 stored, -1 the line failed or hung up
// (traced). Epay_CurLen never passes 603 here (getRsp ends above 602), far inside the
// buffer.
int take_byte(Receiver &rx) {
    unsigned char b = 0;
    int n = edc_line.next(&b);
    rx.last_read = n;
    if (n < 0) {
        velto::trace_puts("Read_len < 1");
        return -1;
    }
    if (n == 0) {
        // The wait reported the line readable and the read found nothing: the line has
        // hung up (terminal unplugged, cable cut). Every further wait would return at
        // once with the budget untouched, so the exchange ends as a read error instead.
        velto::trace_puts("Read_len == 0");
        return -1;
    }
    Epay_Buffer[Epay_CurLen++] = b;
    Epay_Flag = 1;
    rx.left_us = velto::timeval_us(tval);
    return 1;
}

RecvStatus on_wait_stx(unsigned char b, int idx) {
    if (b == STX) return kInFrame;
    velto::trace("\x1bpay_Buffer[%d]=%02X\n", idx, b);
    Epay_CurLen = 0;
    return kWaitStx;
}

RecvStatus on_in_frame(unsigned char b) {
    if (b == ETX) return kWaitLrc;
    return Epay_CurLen > kMaxRspData ? kOverLength : kInFrame;
}

RecvStatus on_over_length(unsigned char b) {
    return b == ETX ? kWaitLrc : kOverLength;
}

// The frame is complete: ACK and keep its data, or NAK it.
RecvStatus on_lrc(Receiver &rx, unsigned char b, int idx) {
    velto::trace("\tRecv lrc(%d)=%02X\n", idx, b);
    // A full-length frame whose LRC byte reads 02 is taken as well: the terminal's
    // full-length responses are accepted on that byte.
    bool ok =
        Epay_Buffer[idx - 1] == ETX && (lrcOK() == 1 || (Epay_CurLen == kMaxRspFrame && b == STX));
    if (ok) {
        putACK(ACK);
        Epay_DataLen = Epay_CurLen;
        const int data_len = Epay_DataLen - kFrameOverhead;
        std::memmove(Epay_Buffer, Epay_Buffer + 1, static_cast<std::size_t>(data_len));
        std::memset(Epay_Buffer + data_len, 0, static_cast<std::size_t>(Epay_CurLen - data_len));
        velto::trace("%s\n", kRule);
        hex_dump(Epay_Buffer, data_len);
        print_time_left(rx.last_read);
        return kAccepted;
    }
    putACK(NAK);
    velto::trace("%s\n", kRule);
    hex_dump(Epay_Buffer, Epay_CurLen);
    print_time_left(rx.last_read);
    ++rx.rejected;
    return kRejected;
}

// The byte after a rejected frame is dropped with the frame.
RecvStatus on_rejected() {
    Epay_CurLen = 0;
    return kWaitStx;
}

RecvStatus on_byte(Receiver &rx) {
    const int idx = Epay_CurLen - 1;
    const unsigned char b = Epay_Buffer[idx];
    switch (rx.status) {
        case kWaitStx:
            return on_wait_stx(b, idx);
        case kInFrame:
            return on_in_frame(b);
        case kOverLength:
            return on_over_length(b);
        case kWaitLrc:
            return on_lrc(rx, b, idx);
        case kRejected:
        default:
            return on_rejected();
    }
}

}  // namespace

int getRsp(int seconds) {
    return velto::get_rsp_within(static_cast<long long>(seconds) * 1000000);
}

int velto::get_rsp_within(long long budget_us) {
    Epay_CurLen = 0;
    std::memset(Epay_Buffer, 0, sizeof Epay_Buffer);
    Epay_Flag = 0;
    Receiver rx;
    for (;;) {
        if (rx.rejected >= kMaxRejectedFrames) return -1;
        int w = wait_byte(rx, budget_us);
        if (w != 1) return w;
        if (take_byte(rx) != 1) return -1;
        rx.status = on_byte(rx);
        if (rx.status == kAccepted) return 1;
        if (Epay_CurLen >= kMaxRspFrame) {  // more than 602 bytes and nothing accepted
            velto::trace("\tgetRsp end, RecvStatus=%d\n", rx.status);
            print_time_left(rx.last_read);
            return -3;
        }
    }
}

const unsigned char *velto::epay_response() {
    return Epay_Buffer;
}

int velto::epay_response_len() {
    return Epay_DataLen > kFrameOverhead ? Epay_DataLen - kFrameOverhead : 0;
}

const unsigned char *velto::epay_response_field(int field) {
    if (epay_response_len() < field_offset(field) + field_width(field)) return nullptr;
    return Epay_Buffer + field_offset(field);
}

unsigned char chk(unsigned char b) {
    int bits = 0;
    for (unsigned v = b; v != 0; v >>= 1) bits += static_cast<int>(v & 1u);
    return (bits != 0 && bits % 2 == 0) ? static_cast<unsigned char>(b | 0x80) : b;
}
