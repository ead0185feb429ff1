// Model of one coin hopper on a pseudo-terminal (the kiosk has four: NT$50, 10, 5, 1).
// Bare command bytes in, one- or two-byte answers out; a payout is prepared (81 <n>),
// started (10), answered 5E when it starts and 3E when the last coin is out.
#ifndef VELTO_SIM_HOPPER_H
#define VELTO_SIM_HOPPER_H

#include "velto_sim/pty_device.h"

namespace velto_sim {

class HopperSim : public PtyDevice {
  public:
    // The byte the model sends instead of the finish report when it jams.
    static constexpr std::uint8_t kJamReport = 0x21;
    // The error code it reports after a jam (0 while all is well).
    static constexpr std::uint8_t kJamError = 0x05;

    HopperSim();  // starts its reader thread; ready, empty, 10 ms per coin
    ~HopperSim() override;

    // Coins in the hopper.
    HopperSim &load(int coins);
    // The next payout stops after k coins: no finish report but kJamReport, error code
    // kJamError, and the coins still owed in the remaining count.
    HopperSim &jam_after(int k);
    // Calls off a jam_after that no payout has met yet: the next payout runs in full.
    HopperSim &call_off_jam();
    // The next payout's coins all come out, but the start command is answered with
    // 0x00 and no finish report follows (a lost report).
    HopperSim &fail_start_but_pay();
    // The next payout starts (5E) and then the hopper falls silent.
    HopperSim &stall_after_start();
    // The next payout runs in full (its coins come out, the remaining count and error
    // code are those of a finished payout) but both its answers, the start report and
    // the finish report, are lost on the way back: the kiosk hears nothing after 0x10.
    HopperSim &lose_next_start_answers();
    // The next prepare command (0x81 and its count code) is lost on the line: it never
    // reaches the device, so nothing is prepared and nothing answered, and the remaining
    // count and error code stay what the previous payout left (0 after one that
    // finished). received() still shows the bytes, since the kiosk did write them. Each
    // call loses one more prepare command; commands other than 0x81 are not affected.
    HopperSim &lose_next_prepare();
    // The next start command (0x10) is lost on the line: it never reaches the device, so
    // nothing starts and nothing is answered, and the remaining count and error code stay
    // what the previous payout left (0 after one that finished). A payout already
    // prepared stays prepared. received() still shows the byte, since the kiosk did write
    // it. Each call loses one more start command; other commands are not affected.
    HopperSim &lose_next_start();
    // Answers nothing at all.
    HopperSim &silent(bool on);
    // Status answers "not ready" until `resets` resets have been received (0 = ready).
    HopperSim &ready_after_resets(int resets);
    // Never ready.
    HopperSim &not_ready();
    // Time per coin paid out.
    HopperSim &coin_time(std::chrono::milliseconds t);
    // Remaining-coin count reported before any payout.
    HopperSim &remaining(int coins);
    // The next jam leaves its coin stuck in the exit: from then on status answers "not
    // ready" and the error code stays kJamError through any reset, until clear_jam()
    // (the technician takes the coin out).
    HopperSim &jam_stays();
    HopperSim &clear_jam();
    // Takes no command mode (0x70 goes unanswered), as a hopper in a state that only
    // power ends: it still answers status, but no reset, error code or count query.
    HopperSim &no_command_mode(bool on);

    int coins() const;     // coins left in the hopper
    int paid_out() const;  // coins paid out since the model started
    int payouts() const;   // start commands received
    // Reset commands (0x73) received. In command mode a reset ends a prepared payout and
    // clears the error code and the remaining-coin count (the coins the last payout still
    // owed are forgotten), unless a stuck coin is still there (jam_stays).
    int resets() const;
    bool in_command_mode() const;
    // Prepare commands lost on the line so far (lose_next_prepare).
    int lost_prepares() const;
    // Start commands lost on the line so far (lose_next_start); payouts() does not count
    // them.
    int lost_starts() const;

  protected:
    void on_receive(const Bytes &chunk) override;

  private:
    void handle(std::uint8_t b);
    void start_payout();

    enum class Next { Normal, Jam, FailStart, Stall, LoseAnswers };

    mutable std::mutex m_;
    int coins_ = 0;
    int paid_ = 0;
    int payouts_ = 0;
    int resets_ = 0;
    int resets_needed_ = 0;
    bool never_ready_ = false;
    bool silent_ = false;
    bool command_mode_ = false;
    int prepared_ = 0;  // coins of the prepared payout, 0 when none
    bool all_ = false;  // the prepared payout empties the hopper
    int remaining_ = 0;
    std::uint8_t error_ = 0;
    Next next_ = Next::Normal;
    int jam_after_ = 0;
    std::chrono::milliseconds coin_time_{10};
    bool await_count_ = false;   // 0x81 seen, count code next
    int lose_prepares_ = 0;      // prepare commands still to be lost on the line
    bool losing_count_ = false;  // the count code of a lost prepare comes next
    int lost_prepares_ = 0;
    int lose_starts_ = 0;  // start commands still to be lost on the line
    int lost_starts_ = 0;
    bool jam_stays_ = false;  // the next jam leaves a coin stuck
    bool stuck_ = false;      // a coin is stuck in the exit until clear_jam()
    bool no_mode_ = false;    // 0x70 goes unanswered
};

}  // namespace velto_sim

#endif
