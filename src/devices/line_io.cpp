// Line helpers shared by the bill acceptor, coin acceptor and hopper drivers.
#include "devices/line_io.h"

#include <unistd.h>

#include <cstdio>

namespace velto {

void line_discard(MyPort *port) {
    unsigned char scrap[kRecvSize];
    port->recv(scrap);
}

bool line_send(MyPort *port, const unsigned char *bytes, int len) {
    // MyPort::send takes a mutable pointer but never writes through it.
    return port->send(const_cast<unsigned char *>(bytes), len) == len;
}

void line_pause_ms(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000u);
}

void log_rx_bytes(const char *head, const unsigned char *bytes, int len) {
    // The head, then at most 2 x 255 bytes as " ff", then "\n": well inside one line.
    char line[2048];
    int used = std::snprintf(line, sizeof line, "%s", head);
    for (int i = 0; i < len && used > 0 && used < static_cast<int>(sizeof line) - 5; ++i) {
        used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), " %x",
                              bytes[i]);
    }
    if (used < 0) used = 0;
    if (used > static_cast<int>(sizeof line) - 2) used = static_cast<int>(sizeof line) - 2;
    line[used] = '\n';
    line[used + 1] = '\0';
    write_log(line);
}

}  // namespace velto
