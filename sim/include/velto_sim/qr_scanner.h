// A QR code scanner on a pseudo-terminal. It takes the scanner's 11-byte command frames
// (illumination, aimer, scanning), answers each valid one, and while scanning runs sends
// the code that was presented to it as text ended by CR LF: whole, split in two pieces,
// or not at all.
//
//   QrScannerSim qr;
//   qr.present("ABC");            // the customer holds a code up to the window
//   qr.start();                   // qr.path() goes into config.ini
#ifndef VELTO_SIM_QR_SCANNER_H
#define VELTO_SIM_QR_SCANNER_H

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "velto_sim/pty_device.h"

namespace velto_sim {

class QrScannerSim : public PtyDevice {
  public:
    // What a command frame asks for.
    enum class Setting { Illumination, Aimer, Scanning, Unknown };
    struct Command {
        Setting setting;
        int value;    // 1 on / start, 2 off (illumination, aimer), 0 stop (scanning)
        bool crc_ok;  // the frame's CRC-16/ARC matched
    };

    QrScannerSim();
    ~QrScannerSim() override;

    // Queues a code: it is sent, followed by CR LF, once scanning runs (at once when it
    // already runs), after the reading delay.
    QrScannerSim &present(const std::string &code);
    // Queues a code that reaches the line in two pieces, `gap` apart.
    QrScannerSim &present_split(const std::string &first, const std::string &second,
                                std::chrono::milliseconds gap = std::chrono::milliseconds(300));
    // Time between scanning start (or the presentation) and the code's first byte.
    QrScannerSim &read_delay(std::chrono::milliseconds delay);
    // Stops answering command frames (a scanner that does not talk back).
    QrScannerSim &silent(bool on = true);
    // Bytes answered to a valid command frame (default 06).
    QrScannerSim &answer(const Bytes &bytes);

    // Called with every code as it is sent (for the kiosk's account of events).
    void on_scan(std::function<void(const std::string &)> fn);

    bool illumination() const;
    bool aimer() const;
    bool scanning() const;
    // Every command frame received so far, in order.
    std::vector<Command> commands() const;
    // Codes still waiting for scanning to run.
    std::size_t pending() const;

  protected:
    void on_receive(const Bytes &chunk) override;

  private:
    struct Code {
        std::string first;
        std::string second;  // empty: sent whole
        std::chrono::milliseconds gap;
    };
    void deliver_locked();
    void apply(const Command &c);

    mutable std::mutex m_;
    Bytes rx_;  // bytes not yet forming a frame
    std::vector<Command> commands_;
    std::deque<Code> codes_;
    std::chrono::milliseconds delay_{500};
    bool silent_ = false;
    Bytes answer_{0x06};
    bool light_ = false, aimer_ = false, scanning_ = false;
    std::function<void(const std::string &)> on_scan_;
};

// CRC-16/ARC (polynomial 0x8005 reflected, initial value 0, no final XOR), the check of
// the scanner's command frames.
unsigned short crc16_arc(const unsigned char *data, std::size_t len);

}  // namespace velto_sim

#endif
