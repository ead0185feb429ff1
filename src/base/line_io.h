// The serial-line layer every device driver is written over: write a command, read what
// is waiting, pause, and wait for the line to become readable within a budget. The
// drivers hold only their protocol (command bytes, answers, retry counts and pauses);
// the line work is done here, once. Internal to the library.
//
// Every pause of an exchange, on a serial line or with the cash machine over UDP, goes
// through pause_us, so that a pause is one place in the library (the fuzz harnesses
// take it there, through velto_test_pause).
#ifndef VELTO_SRC_BASE_LINE_IO_H
#define VELTO_SRC_BASE_LINE_IO_H

#include "base/clock.h"
#include "velto/base.h"

// Test hook for the pauses and waits of the serial-line layer: an undefined weak
// reference that no host resolves, so the library sleeps and waits for real. A program
// that defines this function is called at every pause (us microseconds) and at every
// wait that finds nothing waiting (us is the wait's budget); it returns nonzero when it
// has taken the pause itself (the library then does not sleep, and a wait looks once
// more and ends), 0 to let the library pause for real. Declared in no public header;
// the library does not define it.
extern "C" __attribute__((weak, visibility("default"))) int velto_test_pause(long long us);

namespace velto {

// Room for one MyPort::recv (it hands back at most 255 bytes).
constexpr int kRecvSize = 255;

// Pauses for us microseconds (ms milliseconds, s seconds), the whole time also when a
// signal comes in. Every pause of a device or cash-machine exchange is one of these.
void pause_us(long long us);
void pause_ms(int ms);
void pause_s(int s);

// Writes len bytes with one MyPort::send. line_write gives send's result (bytes
// written, or -1); line_send is true when all of them were written.
int line_write(MyPort *port, const unsigned char *bytes, int len);
bool line_send(MyPort *port, const unsigned char *bytes, int len);

// Reads what is waiting, at most 255 bytes, never waits: MyPort::recv. buf holds 255
// bytes. Bytes read (0 when nothing waits), or -1.
int line_read(MyPort *port, unsigned char *buf);

// Reads once and throws away whatever was waiting on the line.
void line_discard(MyPort *port);

// Discards what the device sent and nobody read yet (input queue).
void line_flush_input(MyPort *port);
// Discards what was written to the line and not yet sent (output queue).
void line_flush_output(MyPort *port);

// Waits until the line is readable or `until` passes. 1 readable (or hung up: the read
// that follows tells), 0 time-out, -1 the wait failed (port not open). A signal during the
// wait does not end it early.
int line_wait_readable(MyPort *port, const Deadline &until);

// A read-ahead buffer over one line, for a protocol that takes the device's bytes one
// at a time but should not pay a wait and a read for each: what is already waiting is
// read in one call, and bytes a caller has not taken yet stay here for its next read,
// in order, ahead of the line's own.
class LineReader {
  public:
    explicit LineReader(MyPort &port) : port_(port) {}
    // As line_wait_readable, but bytes held here count as readable at once.
    int wait_readable(const Deadline &until);
    // Takes the next byte: from the bytes held, else reads what is waiting on the line
    // (at most 255 bytes) and takes the first. 1 a byte, 0 nothing was waiting (or the
    // line hung up), -1 read error.
    int next(unsigned char *b);
    // One read, as line_read: the bytes held first, then what is waiting on the line,
    // at most 255 bytes in all. buf holds 255 bytes.
    int read(unsigned char *buf);
    // Bytes held for the next read.
    int held() const { return len_ - pos_; }
    // Forgets the bytes held (the line was opened anew).
    void clear() { pos_ = len_ = 0; }

  private:
    MyPort &port_;
    unsigned char buf_[kRecvSize] = {};
    int pos_ = 0;
    int len_ = 0;
};

// Logs "<head> %x %x ...\n": the head text, then each byte as " %x" (lower-case hex
// without leading zeros). An empty reply still gives the line with the head alone.
void log_rx_bytes(const char *head, const unsigned char *bytes, int len);

}  // namespace velto

#endif
