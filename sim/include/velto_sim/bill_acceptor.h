// Model of the kiosk's bill acceptor on a pseudo-terminal: single command bytes in,
// one- or two-byte messages out, notes held in escrow until stacked or returned.
#ifndef VELTO_SIM_BILL_ACCEPTOR_H
#define VELTO_SIM_BILL_ACCEPTOR_H

#include <deque>
#include <vector>

#include "velto_sim/pty_device.h"

namespace velto_sim {

class BillAcceptorSim : public PtyDevice {
  public:
    // How the power-up message 80 8F follows a reset command.
    enum class PowerUp {
        Whole,    // both bytes together, before the library's first read
        Split,    // 80 before the first read, 8F before the next one
        Late,     // both bytes, but only after the library's first read
        Missing,  // nothing
    };

    // Note codes of the escrow message 81 <code>.
    static constexpr std::uint8_t kNote100 = 0x40;
    static constexpr std::uint8_t kNote200 = 0x41;
    static constexpr std::uint8_t kNote500 = 0x42;
    static constexpr std::uint8_t kNote1000 = 0x43;

    BillAcceptorSim();  // starts its reader thread
    ~BillAcceptorSim() override;

    BillAcceptorSim &power_up(PowerUp how);
    // Sets intake on or off as if the library had sent enable/disable.
    BillAcceptorSim &enabled(bool on);
    // A customer inserts a note (NT$100, 200, 500 or 1000; any other value is refused by
    // the model's note reader). While intake is enabled the note goes to escrow in turn
    // (one at a time) and the acceptor reports 81 <code>; while disabled it is pushed
    // back at once and recorded as returned.
    BillAcceptorSim &insert(int value);
    // The same with a raw note code, for codes the library does not know.
    BillAcceptorSim &insert_code(std::uint8_t code);

    // Notes inserted from now on carry this tag (0 until set), so that a test or a soak
    // run can tell whose notes were stacked: the customer's session, for example.
    BillAcceptorSim &tag(int t);

    bool is_enabled() const;
    // Codes of the notes stacked (accepted) and returned to the customer, in order.
    std::vector<std::uint8_t> stacked() const;
    std::vector<std::uint8_t> returned() const;
    // The tags of the notes stacked, in the order of stacked().
    std::vector<int> stacked_tags() const;
    // Sum in NT$ of the notes stacked.
    int stacked_value() const;
    // Notes waiting (in escrow or queued behind it).
    std::size_t pending() const;
    int resets() const;

    static int value_of(std::uint8_t code);
    static std::uint8_t code_of(int value);

  protected:
    void on_receive(const Bytes &chunk) override;

  private:
    void escrow_next_locked();
    void send_power_up(PowerUp how);
    // Takes the note in escrow off the queue: stacked or given back.
    void settle_escrow_locked(bool stack);

    mutable std::mutex m_;
    PowerUp power_up_ = PowerUp::Whole;
    bool enabled_ = false;
    bool in_escrow_ = false;
    std::deque<std::uint8_t> queue_;  // front is in escrow when in_escrow_
    std::deque<int> queue_tags_;      // the tag of each queued note
    int tag_ = 0;
    std::vector<std::uint8_t> stacked_;
    std::vector<int> stacked_tags_;
    std::vector<std::uint8_t> returned_;
    int resets_ = 0;
};

}  // namespace velto_sim

#endif
