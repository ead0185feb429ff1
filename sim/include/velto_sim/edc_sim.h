// A model of the kiosk's card terminal (EDC) on a pseudo-terminal.
//
// The terminal speaks STX, data, ETX, LRC frames (the LRC is the exclusive-or of the data
// bytes and ETX) and answers each frame with a doubled control byte: 06 06 accepted,
// 15 15 rejected. For every request frame with a good LRC the model acknowledges with
// 06 06 and, for a payment, sends after a delay a 600-character response record built
// from the request (same transaction type, the result code the test chose, "0000" for
// approved). It then waits for the kiosk's 06 06 and sends the response again after a
// 15 15. Void (30), settlement (50), terminate (70) and reboot (81) get the
// acknowledgement only.
//
// The kiosk drops the byte that follows a frame it rejected, so a resent response starts
// with one lead byte (NUL unless resend_lead() says otherwise) before its STX.
//
// Faults a test can inject: no acknowledgement, 15 15 for the first n tries, an
// acknowledgement after noise (41 06 06), a lone 06, noise before the response's STX, a
// wrong LRC on the first n response sends (or a chosen LRC byte), a response split into
// pieces with pauses, silence after the acknowledgement, a response of any data length,
// stale responses for another amount before the matching one (or instead of it), a
// response whose amount field or type code differs from the request's.
//
// The line must be 9600 baud 7E1. When the library runs in this process, the model sees
// the settings it asked for (PtyDevice::requested_settings): on any other character
// size or parity it answers nothing, as a real terminal would see only garbled bytes.
// When the library runs in another process that check is skipped.
//
// Usage:
//   velto_sim::EdcSim edc;                 // starts at once
//   edc.result_code("0051").respond_after(std::chrono::milliseconds(500));
//   ... ruva_paid_epay(22, 100, name) with the EDC slot set to edc.path() ...
//   edc.requests();  edc.kiosk_acks();
#ifndef VELTO_SIM_EDC_SIM_H
#define VELTO_SIM_EDC_SIM_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velto_sim/pty_device.h"

namespace velto_sim {

class EdcSim : public PtyDevice {
  public:
    enum class AckStyle {
        Ack,       // 06 06
        None,      // silence
        NoisyAck,  // 41 06 06: the acknowledgement after a stray byte
        LoneAck,   // a single 06
    };
    enum class LineCheck {
        Unchecked,  // the library's line settings were not seen (another process)
        SevenEven,  // 7 data bits, even parity, 1 stop bit, 9600 baud
        Wrong,      // anything else: the model ignores the line
    };

    EdcSim();
    ~EdcSim() override;

    // --- answering request frames
    EdcSim &ack_style(AckStyle style);
    EdcSim &nak_first(int tries);  // 15 15 to the first `tries` good request frames

    // --- the response to a payment
    EdcSim &result_code(const std::string &code);            // response field 11, 4 chars
    EdcSim &respond_after(std::chrono::milliseconds delay);  // after the acknowledgement
    EdcSim &silent_after_ack();                              // never send a response
    // A terminal with a customer at it: a payment is acknowledged and then waits (the
    // terminal shows "present card") until present_card() answers it with a result code
    // ("0000" approved, anything else declined) or let_card_time_out() drops it, when the
    // kiosk's own wait runs out. A new payment request replaces one still waiting.
    EdcSim &wait_for_card(bool on);
    // The customer taps a card. False when no payment waits for one.
    bool present_card(const std::string &result);
    // The customer walks away: the waiting payment is never answered. False when none waits.
    bool let_card_time_out();
    bool card_awaited() const;
    EdcSim &noise_before_stx(const Bytes &noise);  // before the first send
    // Corrupts the LRC of the first `sends` response sends: the right value with its
    // low bits flipped, or exactly `value` when given (if the right LRC happens to equal
    // `value`, a blank of the record's last field is changed so that it is wrong).
    EdcSim &bad_lrc(int sends);
    EdcSim &bad_lrc(int sends, std::uint8_t value);
    // Response data length: cut or blank-padded from 600. Above 600 the frame is
    // over-long for the kiosk.
    EdcSim &data_length(std::size_t n);
    // Sends each response frame in `pieces` parts with `pause` between them.
    EdcSim &split(std::size_t pieces, std::chrono::milliseconds pause);
    EdcSim &resend_lead(const Bytes &lead);  // before every resent response
    EdcSim &resend_after(std::chrono::milliseconds delay);
    EdcSim &max_sends(int sends);  // response sends in all, the first included (4)
    // The next payment is first answered with a stale response: the same record but for
    // another amount (field 6 set to `amount` as "%010d00"), as a terminal sends that
    // still holds an earlier transaction's answer. Once the kiosk acknowledges it, the
    // model sends the next queued response: further stale ones (each call queues one
    // more, sent in order), then the matching one, unless a call said then_matching =
    // false, in which case the model falls silent after the last stale response. The
    // queue is used up by that payment; later payments are answered as usual.
    EdcSim &stale_response_first(int amount, bool then_matching = true);
    // Every response carries `field` (blank-padded or cut to 12 characters) as its
    // amount field instead of the request's, e.g. 12 blanks or text.
    EdcSim &response_amount_field(const std::string &field);
    // Every response carries `code` (2 characters) as its type code instead of the
    // request's.
    EdcSim &response_type(const std::string &code);

    // --- what the model saw
    // Every request frame received, STX to LRC, good or bad.
    std::vector<Bytes> requests() const;
    // The data of every request frame with a good LRC.
    std::vector<std::string> records() const;
    int kiosk_acks() const;      // 06 06 pairs received from the kiosk
    int kiosk_naks() const;      // 15 15 pairs received from the kiosk
    int responses_sent() const;  // response frames sent, resends included
    LineCheck line_check() const;
    // The last response data built (without STX, ETX, LRC).
    std::string last_response() const;
    // Every response data built so far, in the order sent (a resend is not repeated).
    std::vector<std::string> responses() const;
    // Waits until the kiosk has sent n acknowledgements (06 06) in all.
    bool wait_kiosk_acks(int n, std::chrono::milliseconds timeout) const;

    // Frame helpers, usable by tests that script raw bytes: LRC over data and ETX.
    static std::uint8_t lrc(const std::string &data);
    static Bytes frame(const std::string &data);

  protected:
    void on_receive(const Bytes &chunk) override;

  private:
    void on_request(const Bytes &raw);
    // Builds and starts sending the response to the payment request `data`.
    void answer_locked(const std::string &data, const std::string &result);
    void on_kiosk_control(std::uint8_t code);
    void send_response_locked(bool resend);
    void start_response_locked(std::string rsp);
    void queue_locked(std::chrono::milliseconds delay, Bytes bytes);
    void sender_loop();
    LineCheck check_line() const;

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    // configuration
    AckStyle ack_style_ = AckStyle::Ack;
    int nak_first_ = 0;
    std::string result_code_ = "0000";
    std::chrono::milliseconds respond_after_{300};
    bool silent_ = false;
    bool wait_for_card_ = false;
    bool card_awaited_ = false;  // a payment waits for the customer's card
    std::string card_request_;   // its request data
    Bytes noise_;
    int bad_lrc_sends_ = 0;
    bool bad_lrc_value_set_ = false;
    std::uint8_t bad_lrc_value_ = 0;
    std::size_t data_length_ = 600;
    std::size_t pieces_ = 1;
    std::chrono::milliseconds piece_pause_{0};
    Bytes resend_lead_{0x00};
    std::chrono::milliseconds resend_after_{100};
    int max_sends_ = 4;
    std::deque<int> stale_amounts_;
    bool matching_after_stale_ = true;
    std::string amount_field_;  // empty: the request's
    std::string type_code_;     // empty: the request's
    // receiving state
    enum class Rx { Idle, Frame, Lrc } rx_ = Rx::Idle;
    Bytes frame_;
    int pending_control_ = -1;
    // records
    std::vector<Bytes> requests_;
    std::vector<std::string> records_;
    int kiosk_acks_ = 0;
    int kiosk_naks_ = 0;
    int responses_sent_ = 0;
    LineCheck line_check_ = LineCheck::Unchecked;
    // the response under way
    std::string response_;
    std::deque<std::string> next_responses_;  // sent one by one as the kiosk acknowledges
    std::vector<std::string> responses_;
    bool awaiting_kiosk_ = false;
    int sends_ = 0;
    // the ordered sender
    struct Out {
        std::chrono::steady_clock::time_point due;
        Bytes bytes;
    };
    std::deque<Out> out_;
    std::chrono::steady_clock::time_point last_due_{};
    bool stop_sender_ = false;
    std::thread sender_;
};

}  // namespace velto_sim

#endif
