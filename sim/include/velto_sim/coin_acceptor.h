// Model of the kiosk's coin acceptor on a pseudo-terminal: 5-byte command frames in,
// acknowledgements and 6-byte coin reports (90 06 12 <code> 03 <sum>) out.
#ifndef VELTO_SIM_COIN_ACCEPTOR_H
#define VELTO_SIM_COIN_ACCEPTOR_H

#include <vector>

#include "velto_sim/pty_device.h"

namespace velto_sim {

class CoinAcceptorSim : public PtyDevice {
  public:
    CoinAcceptorSim();  // starts its reader thread
    ~CoinAcceptorSim() override;

    // The 6-byte report of one coin with the given code (1 = NT$1, 2 = NT$5, 3 = NT$10,
    // 4 = NT$50), checksum included.
    static Bytes report(std::uint8_t code);
    static std::uint8_t code_of(int value);  // 0 for a value that is no coin
    static int value_of(std::uint8_t code);

    // Sets intake on or off as if the library had sent enable/disable.
    CoinAcceptorSim &enabled(bool on);
    // The acceptor stops answering commands (coins are still reported).
    CoinAcceptorSim &silent(bool on);

    // A customer drops coins. With intake enabled each coin is taken and reported; all
    // the coins of one call go out in a single write (one read may see several
    // reports). With intake disabled they fall through to the return tray.
    CoinAcceptorSim &insert(const std::vector<int> &values);
    CoinAcceptorSim &insert(int value) { return insert(std::vector<int>{value}); }
    // One coin whose report is cut after `first` bytes; the rest follows `gap` later.
    CoinAcceptorSim &insert_split(int value, std::size_t first, std::chrono::milliseconds gap);
    // A report carrying an unknown coin code (the acceptor's own fault).
    CoinAcceptorSim &report_code(std::uint8_t code);
    // Line noise: raw bytes that are no frame.
    CoinAcceptorSim &noise(const Bytes &bytes);

    bool is_enabled() const;
    // Values of the coins taken in (reported), in order, and their sum.
    std::vector<int> taken() const;
    int taken_value() const;
    std::vector<int> returned() const;

  protected:
    void on_receive(const Bytes &chunk) override;

  private:
    void handle_frame(const Bytes &frame);

    mutable std::mutex m_;
    bool enabled_ = false;
    bool silent_ = false;
    Bytes pending_;  // command bytes not yet forming a frame
    std::vector<int> taken_;
    std::vector<int> returned_;
};

}  // namespace velto_sim

#endif
