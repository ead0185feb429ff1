// MyPort's line modes (the second argument of MyPort::open), named for the drivers and
// the device table. Internal to the library.
#ifndef VELTO_SRC_BASE_UART_H
#define VELTO_SRC_BASE_UART_H

namespace velto {

// Every mode runs at 9600 baud.
constexpr int kLine8N1 = 0;  // 8 data bits, no parity, 1 stop bit
constexpr int kLine8E1 = 2;  // 8 data bits, even parity, 1 stop bit
constexpr int kLine7E1 = 3;  // 7 data bits, even parity, 1 stop bit

}  // namespace velto

#endif
