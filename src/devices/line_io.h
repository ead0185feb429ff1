// The pieces every cash device driver shares: discarding what waits on a line, writing
// a command, pausing, and logging the bytes a device answered. Internal to the library.
#ifndef VELTO_SRC_DEVICES_LINE_IO_H
#define VELTO_SRC_DEVICES_LINE_IO_H

#include "velto/base.h"

namespace velto {

// Room for one MyPort::recv (it hands back at most 255 bytes).
constexpr int kRecvSize = 255;

// Reads once and throws away whatever was waiting on the line.
void line_discard(MyPort *port);

// Writes len bytes with one MyPort::send; true when all of them were written.
bool line_send(MyPort *port, const unsigned char *bytes, int len);

// Sleeps for ms milliseconds.
void line_pause_ms(int ms);

// Logs "<head> %x %x ...\n": the head text, then each byte as " %x" (lower-case hex
// without leading zeros). An empty reply still gives the line with the head alone.
void log_rx_bytes(const char *head, const unsigned char *bytes, int len);

}  // namespace velto

#endif
