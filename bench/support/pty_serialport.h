// A libserialport port on a device model's pseudo-terminal, for the reference exchanges
// that bench_exchange runs beside the library's own.
//
// libserialport 0.1.1 does not open a pseudo-terminal as it is:
// - sp_get_port_by_name looks the device up under /sys/class/tty by the name after
//   "/dev/", and a pseudo-terminal (pts/N) has no entry there. The slave is therefore
//   bind-mounted over a serial port node that has one (/dev/ttyS0 and the like), in the
//   benchmark's own mount namespace, so that nothing outside it sees the change;
// - sp_open and sp_set_config read and set the modem lines (TIOCMGET, TIOCMBIC), which
//   a pseudo-terminal refuses with ENOTTY. The program supplies them as "no line set"
//   (support/pty_serialport.cpp wraps ioctl for exactly those requests on exactly that
//   error; every other request, the library's included, goes through unchanged);
// - a pseudo-terminal always runs 8 data bits without parity, so sp_set_config's check
//   of the character size and parity it asked for fails; the request itself was made
//   (the device model sees it) and the failed check is ignored.
#ifndef VELTO_BENCH_PTY_SERIALPORT_H
#define VELTO_BENCH_PTY_SERIALPORT_H

#include <libserialport.h>

#include <string>

namespace velto_bench {

class SerialportLine {
  public:
    SerialportLine() = default;
    ~SerialportLine();
    SerialportLine(const SerialportLine &) = delete;
    SerialportLine &operator=(const SerialportLine &) = delete;

    // Opens the pseudo-terminal slave at 9600 baud with `bits` data bits, even parity
    // or none, one stop bit, no flow control. One line at a time per process (they
    // share the node the slave is mounted over). False with error() telling why.
    bool open(const std::string &slave_path, int bits, bool even_parity);
    void close();

    sp_port *port() const { return port_; }
    const std::string &error() const { return error_; }

  private:
    sp_port *port_ = nullptr;
    std::string node_;  // the node the slave is mounted over, empty when none
    std::string error_;
};

}  // namespace velto_bench

#endif
