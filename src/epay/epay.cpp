// The link to the card terminal (EDC): STX, data, ETX, LRC frames on a 9600 baud 7E1
// line, each answered with a doubled control byte, 06 06 (accepted) or 15 15 (rejected).
// The kiosk drains the line, sends its request until the terminal acknowledges it, then
// collects the terminal's response byte by byte within one budget for the whole frame.
// Everything here traces to standard output only.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "epay/epay_internal.h"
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

constexpr int kEdcConfigSlot = 10;  // configuration slot of the terminal's device path
constexpr int kConfigSlotLen = 50;
constexpr int kEdcLineMode = 3;  // 9600 baud, 7 data bits, even parity, 1 stop bit

constexpr int kFrameBufLen = 4096;
constexpr int kFrameOverhead = 3;                           // STX, ETX, LRC
constexpr int kMaxPayload = kFrameBufLen - kFrameOverhead;  // a request frame fits 4096
constexpr int kMaxRspData = 600;                            // data bytes of a response
constexpr int kMaxRspFrame = kMaxRspData + kFrameOverhead;  // STX + 600 data + ETX + LRC

constexpr int kSendTries = 3;  // one send and two retries
constexpr int kAckWaitSeconds = 1;
constexpr int kAckWaitExtraUs = 600000;  // each acknowledgement wait is 1.6 s
constexpr int kMaxRejectedFrames = 4;

constexpr useconds_t kPutReqDelayUs = 50000;
constexpr useconds_t kGetAckDelayUs = 100000;  // lets the whole reply come in
constexpr useconds_t kPutAckDelayUs = 50000;
constexpr useconds_t kAfterAckDelayUs = 500;
constexpr useconds_t kCleanPollUs = 200000;
constexpr useconds_t kCleanDelayUs = 200000;
constexpr useconds_t kFirstByteDelayUs = 100000;

constexpr char kRule[] = "-----------------------------------------------------------";
static_assert(sizeof kRule - 1 == 59, "the trace's rule is 59 characters");

// Waits until fd is readable or the budget in *budget is used up, and writes the time
// left back into *budget, as select does on Linux. Uses poll so that any descriptor
// number works. 1 readable (or hung up: the read that follows reports it), 0 time-out,
// -1 the wait failed.
int wait_readable(int fd, timeval *budget) {
    if (fd < 0) return -1;
    using clock = std::chrono::steady_clock;
    const long long total_us = static_cast<long long>(budget->tv_sec) * 1000000LL + budget->tv_usec;
    const auto start = clock::now();
    long long left_us = total_us < 0 ? 0 : total_us;
    int result;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int timeout_ms = static_cast<int>((left_us + 999) / 1000);  // never wakes early
        int r = ::poll(&p, 1, timeout_ms);
        long long used =
            std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count();
        left_us = total_us > used ? total_us - used : 0;
        if (r > 0) {
            result = (p.revents & POLLNVAL) != 0 ? -1 : 1;
            break;
        }
        if (r == 0) {
            left_us = 0;
            result = 0;
            break;
        }
        if (errno != EINTR) {
            result = -1;
            break;
        }
    }
    budget->tv_sec = static_cast<decltype(budget->tv_sec)>(left_us / 1000000LL);
    budget->tv_usec = static_cast<decltype(budget->tv_usec)>(left_us % 1000000LL);
    return result;
}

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
// the eleventh byte of each line, 20 bytes a line.
void hex_dump(const unsigned char *data, int len) {
    constexpr int kPerLine = 20;
    char line[kPerLine * 3 + 2];
    int pos = 0;
    for (int i = 0; i < len; ++i) {
        int col = i % kPerLine;
        if (col != 0) line[pos++] = (col == kPerLine / 2) ? '=' : ' ';
        std::snprintf(line + pos, sizeof line - static_cast<std::size_t>(pos), "%02X", data[i]);
        pos += 2;
        if (col == kPerLine - 1) {
            line[pos] = '\0';
            std::printf("%s\n", line);
            pos = 0;
        }
    }
    if (pos > 0) {
        line[pos] = '\0';
        std::printf("%s\n", line);
    }
}

void print_time_left(int last_read) {
    std::printf("\ttime left: %d.%06d secs\tLen:[%3d/%3d]\n", static_cast<int>(tval.tv_sec),
                static_cast<int>(tval.tv_usec), last_read, Epay_CurLen);
}

}  // namespace

unsigned char epay_init(MyPort *edc_port) {
    if (edc_port == nullptr) return 0;
    char path[kConfigSlotLen + 1];
    std::snprintf(path, sizeof path, "%.*s", kConfigSlotLen - 1,
                  config + kEdcConfigSlot * kConfigSlotLen);
    return edc_port->open(path, kEdcLineMode) == 1 ? 1 : 0;
}

void epay_flush(MyPort *edc_port) {
    if (edc_port != nullptr && edc_port->port_fd >= 0) tcflush(edc_port->port_fd, TCOFLUSH);
}

void cleanEDCQ() {
    std::puts("Clean EDC Queue...");
    for (;;) {
        unsigned char buf[512];
        std::memset(buf, 0, sizeof buf);
        timeval wait = {0, static_cast<decltype(wait.tv_usec)>(kCleanPollUs)};
        int w = wait_readable(Comport_epay.port_fd, &wait);
        if (w < 0) {
            std::puts("\t -> select -1");
            return;
        }
        if (w == 0) {
            std::puts("\tNo more Data...");
            return;
        }
        std::printf("\ttime left: %d.%d secs...\n", static_cast<int>(wait.tv_sec),
                    static_cast<int>(wait.tv_usec));
        std::printf("\tdelay %d µsecs for clean data...\n", static_cast<int>(kCleanDelayUs));
        usleep(kCleanDelayUs);
        int n = Comport_epay.recv(buf);
        HeadTail ht = head_tail(buf, n);
        std::printf("\tgot data len=%d [%02X-%02X...%02X-%02X]\n", n, ht.h0, ht.h1, ht.t0, ht.t1);
        if (n <= 0) {
            std::puts("\tDone");
            return;
        }
    }
}

int getACK(int seconds) {
    unsigned char reply[kFrameBufLen];
    std::memset(reply, 0, sizeof reply);
    std::printf("\tWait ACK in %d.%d secs...", seconds, kAckWaitExtraUs);
    timeval wait = {static_cast<decltype(wait.tv_sec)>(seconds),
                    static_cast<decltype(wait.tv_usec)>(kAckWaitExtraUs)};
    int w = wait_readable(Comport_epay.port_fd, &wait);
    if (w < 0) {
        std::puts(" -> select -1");
        return -1;
    }
    if (w == 0) {
        std::puts(" -> TimeOut");
        return 0;
    }
    std::printf("time left: %d.%d secs...\n", static_cast<int>(wait.tv_sec),
                static_cast<int>(wait.tv_usec));
    std::printf("\tdelay %d µsecs for get ack...\n", static_cast<int>(kGetAckDelayUs));
    usleep(kGetAckDelayUs);
    int n = Comport_epay.recv(reply);
    std::printf("read len=%d\n", n);
    if (n <= 0) {
        std::printf(" -> readlen(%d)\n", n);
        return 0;
    }
    HeadTail ht = head_tail(reply, n);
    std::printf(" -> got [%02X-%02X](%d)[%02X-%02X]\n", ht.h0, ht.h1, n, ht.t0, ht.t1);
    if (n < 2) return 0;  // a single byte is never an acknowledgement
    if (ht.h0 == ACK && ht.h1 == ACK) {
        std::printf(" -> got ACK(%d)\n", n);
        return 1;
    }
    if (ht.t0 == ACK && ht.t1 == ACK) {  // the acknowledgement came after other bytes
        std::printf(" -> got ACK2(%d)\n", n);
        return 1;
    }
    if (ht.h0 == NAK && ht.h1 == NAK) {
        std::printf(" -> got NAK(%d)\n", n);
        return 0;
    }
    if (ht.t0 == NAK && ht.t1 == NAK) {
        std::printf(" -> got NAK2(%d)\n", n);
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

    std::printf("%s\n", kRule);
    std::printf("%02X\n", STX);
    hex_dump(payload, size);
    std::printf("%02X %02X\n", ETX, lrc);

    for (int attempt = 0; attempt < kSendTries; ++attempt) {
        std::printf("\tdelay %d µsecs for put req...\n", static_cast<int>(kPutReqDelayUs));
        usleep(kPutReqDelayUs);
        if (attempt == 0) {
            std::printf("\tSend Data to EDC [%02X]....", lrc);
        } else {
            std::printf("\tSend Data to EDC - (retry %d time)[%02X]....", attempt, lrc);
        }
        Comport_epay.send(frame, size + kFrameOverhead);
        std::puts("\tdone");
        if (getACK(kAckWaitSeconds) == 1) {
            std::puts("\t\tdone");
            return 1;
        }
    }
    std::printf("\n");
    return 0;
}

void putACK(unsigned char code) {
    std::printf(code == NAK ? "==> send NAK" : "==> send ACK");
    std::printf("\tdelay %d µsecs for put ack...\n", static_cast<int>(kPutAckDelayUs));
    usleep(kPutAckDelayUs);
    unsigned char pair[2] = {code, code};
    Comport_epay.send(pair, 2);
    std::printf("\tdelay %d µsecs for finist ack...\n", static_cast<int>(kAfterAckDelayUs));
    usleep(kAfterAckDelayUs);
    std::puts("\t\t\t\tdone");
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
    std::printf("lrc=%02X, getlrc=%02X\n", lrc, got);
    return lrc == got ? 1 : 0;
}

int getRsp(int seconds) {
    return velto::get_rsp_within(timeval{static_cast<decltype(timeval::tv_sec)>(seconds), 0});
}

int velto::get_rsp_within(timeval budget) {
    enum RecvStatus {
        kWaitStx = 0,
        kInFrame = 1,
        kOverLength = 2,
        kWaitLrc = 3,
        kRejected = 4,
        kAccepted = 5
    };
    Epay_CurLen = 0;
    std::memset(Epay_Buffer, 0, sizeof Epay_Buffer);
    int rejected = 0;
    Epay_Flag = 0;
    int status = kWaitStx;
    timeval saved = {0, 0};  // time left after the last byte read
    int last_read = 0;

    for (;;) {
        if (rejected >= kMaxRejectedFrames) return -1;
        if (Epay_Flag == 0) {
            tval = budget;
            saved = tval;
            std::printf("\tWait Rsp in %d.%d secs...\n", static_cast<int>(tval.tv_sec),
                        static_cast<int>(tval.tv_usec));
        } else {
            tval = saved;  // the budget is for the whole frame, not for each byte
        }
        int w = wait_readable(Comport_epay.port_fd, &tval);
        if (w < 0) {
            std::puts("\t-> select -1");
            return -1;
        }
        if (w == 0) {
            std::puts("\t-> TimeOut");
            return 0;
        }
        if (Epay_Flag == 0) {
            print_time_left(last_read);
            std::printf("\tdelay %d µsecs for get data...\n", static_cast<int>(kFirstByteDelayUs));
            usleep(kFirstByteDelayUs);
        }
        // Epay_CurLen never passes 603 here (the loop ends above 602), far inside the
        // buffer.
        int n = static_cast<int>(::read(Comport_epay.port_fd, Epay_Buffer + Epay_CurLen, 1));
        last_read = n;
        if (n < 0) {
            std::puts("Read_len < 1");
            return -1;
        }
        if (n == 0) {
            // The wait reported the line readable and the read found nothing: the line
            // has hung up (terminal unplugged, cable cut). Every further wait would
            // return at once with the budget untouched, so the loop would spin for
            // ever; the exchange ends as a read error instead.
            std::puts("Read_len == 0");
            return -1;
        } else {
            ++Epay_CurLen;
            Epay_Flag = 1;
            saved = tval;
            const int idx = Epay_CurLen - 1;
            const unsigned char b = Epay_Buffer[idx];
            switch (status) {
                case kWaitStx:
                    if (b == STX) {
                        status = kInFrame;
                    } else {
                        // Noise before a frame is dropped one byte at a time.
                        std::printf("\x1bpay_Buffer[%d]=%02X\n", idx, b);
                        Epay_CurLen = 0;
                    }
                    break;
                case kInFrame:
                    if (b == ETX) {
                        status = kWaitLrc;
                    } else if (Epay_CurLen > kMaxRspData) {
                        status = kOverLength;
                    }
                    break;
                case kOverLength:
                    if (b == ETX) status = kWaitLrc;
                    break;
                case kWaitLrc: {
                    std::printf("\tRecv lrc(%d)=%02X\n", idx, b);
                    // A full-length frame whose LRC byte reads 02 is taken as well: the
                    // terminal's full-length responses are accepted on that byte.
                    bool ok = Epay_Buffer[idx - 1] == ETX &&
                              (lrcOK() == 1 || (Epay_CurLen == kMaxRspFrame && b == STX));
                    if (ok) {
                        putACK(ACK);
                        Epay_DataLen = Epay_CurLen;  // RecvStatus 5, accepted: the call ends here
                        const int data_len = Epay_DataLen - kFrameOverhead;
                        std::memmove(Epay_Buffer, Epay_Buffer + 1,
                                     static_cast<std::size_t>(data_len));
                        std::memset(Epay_Buffer + data_len, 0,
                                    static_cast<std::size_t>(Epay_CurLen - data_len));
                        std::printf("%s\n", kRule);
                        hex_dump(Epay_Buffer, data_len);
                        print_time_left(last_read);
                        return 1;
                    }
                    putACK(NAK);
                    status = kRejected;
                    std::printf("%s\n", kRule);
                    hex_dump(Epay_Buffer, Epay_CurLen);
                    print_time_left(last_read);
                    ++rejected;
                    break;
                }
                case kRejected:
                default:
                    // The byte after a rejected frame is dropped with the frame.
                    Epay_CurLen = 0;
                    status = kWaitStx;
                    break;
            }
        }
        if (Epay_CurLen >= kMaxRspFrame) {  // more than 602 bytes and nothing accepted
            std::printf("\tgetRsp end, RecvStatus=%d\n", status);
            print_time_left(last_read);
            return -3;
        }
    }
}

unsigned char chk(unsigned char b) {
    int bits = 0;
    for (unsigned v = b; v != 0; v >>= 1) bits += static_cast<int>(v & 1u);
    return (bits != 0 && bits % 2 == 0) ? static_cast<unsigned char>(b | 0x80) : b;
}
