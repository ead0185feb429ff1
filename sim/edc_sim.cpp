/*
 * Simulates a card payment terminal on a serial line, using frames of STX, record text, ETX and an
 * LRC byte. on_receive assembles kiosk frames and doubled ACK or NAK control pairs. on_request
 * checks each frame, answers with control bytes and, except for send-only types, with a
 * 600-character record built by answer_locked. Each response waits for the kiosk's ACK, is resent
 * on NAK up to max_sends_, and may be preceded by stale responses. Every outgoing piece goes
 * through queue_locked to sender_loop's thread, which writes it at its due time.
 */
#include "velto_sim/edc_sim.h"

#include <termios.h>

#include <algorithm>
#include <cstdio>

namespace velto_sim {

namespace {

constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t kNoise = 0x41;

constexpr std::size_t kRecordLen = 600;
constexpr std::size_t kResultOffset = 78;  // response field 11, the result code
constexpr std::size_t kResultLen = 4;
constexpr std::size_t kTypeLen = 2;        // response field 1, the transaction type
constexpr std::size_t kAmountOffset = 33;  // field 6, the amount: "%010d00"
constexpr std::size_t kAmountLen = 12;
constexpr std::size_t kMaxFrame = 8192;  // a frame longer than this is dropped as garbage

// Transaction types the terminal only acknowledges: void, settlement, terminate, reboot.
bool send_only_type(const std::string &record) {
    // substr on a record shorter than two characters returns what is there, so short records never
    // match.
    std::string t = record.substr(0, 2);
    return t == "30" || t == "50" || t == "70" || t == "81";
}

}  // namespace

EdcSim::EdcSim() {
    sender_ = std::thread([this] { sender_loop(); });
    start();
}

EdcSim::~EdcSim() {
    stop();  // no more bytes from the kiosk, so nothing new gets queued
    {
        std::lock_guard<std::mutex> lock(m_);
        // This is set under m_, so the sender, which tests it in its waits, cannot miss the
        // notify. Bytes still queued are never written, because sender_loop returns first.
        stop_sender_ = true;
    }
    cv_.notify_all();
    if (sender_.joinable()) sender_.join();
}

EdcSim &EdcSim::ack_style(AckStyle style) {
    std::lock_guard<std::mutex> lock(m_);
    ack_style_ = style;
    return *this;
}

EdcSim &EdcSim::nak_first(int tries) {
    std::lock_guard<std::mutex> lock(m_);
    nak_first_ = tries;
    return *this;
}

EdcSim &EdcSim::result_code(const std::string &code) {
    std::lock_guard<std::mutex> lock(m_);
    result_code_ = code;
    // The code always fills exactly four characters: shorter codes are padded with spaces and
    // longer ones are cut.
    result_code_.resize(kResultLen, ' ');
    return *this;
}

EdcSim &EdcSim::respond_after(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(m_);
    respond_after_ = delay;
    return *this;
}

EdcSim &EdcSim::wait_for_card(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    wait_for_card_ = on;
    return *this;
}

bool EdcSim::present_card(const std::string &result) {
    std::lock_guard<std::mutex> lock(m_);
    // Returns false and sends nothing when no request is waiting for a card; otherwise it answers
    // the stored request once, with this result.
    if (!card_awaited_) return false;
    card_awaited_ = false;
    std::string code = result;
    code.resize(kResultLen, ' ');
    answer_locked(card_request_, code);
    return true;
}

bool EdcSim::let_card_time_out() {
    std::lock_guard<std::mutex> lock(m_);
    const bool was = card_awaited_;
    card_awaited_ = false;
    return was;
}

bool EdcSim::card_awaited() const {
    std::lock_guard<std::mutex> lock(m_);
    return card_awaited_;
}

EdcSim &EdcSim::silent_after_ack() {
    std::lock_guard<std::mutex> lock(m_);
    silent_ = true;
    return *this;
}

EdcSim &EdcSim::noise_before_stx(const Bytes &noise) {
    std::lock_guard<std::mutex> lock(m_);
    noise_ = noise;
    return *this;
}

EdcSim &EdcSim::bad_lrc(int sends) {
    std::lock_guard<std::mutex> lock(m_);
    bad_lrc_sends_ = sends;
    bad_lrc_value_set_ = false;
    return *this;
}

EdcSim &EdcSim::bad_lrc(int sends, std::uint8_t value) {
    std::lock_guard<std::mutex> lock(m_);
    bad_lrc_sends_ = sends;
    bad_lrc_value_set_ = true;
    bad_lrc_value_ = value;
    return *this;
}

EdcSim &EdcSim::data_length(std::size_t n) {
    std::lock_guard<std::mutex> lock(m_);
    data_length_ = n;
    return *this;
}

EdcSim &EdcSim::split(std::size_t pieces, std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(m_);
    pieces_ = std::max<std::size_t>(pieces, 1);
    piece_pause_ = pause;
    return *this;
}

EdcSim &EdcSim::resend_lead(const Bytes &lead) {
    std::lock_guard<std::mutex> lock(m_);
    resend_lead_ = lead;
    return *this;
}

EdcSim &EdcSim::resend_after(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(m_);
    resend_after_ = delay;
    return *this;
}

EdcSim &EdcSim::max_sends(int sends) {
    std::lock_guard<std::mutex> lock(m_);
    max_sends_ = sends;
    return *this;
}

EdcSim &EdcSim::stale_response_first(int amount, bool then_matching) {
    std::lock_guard<std::mutex> lock(m_);
    stale_amounts_.push_back(amount);
    // Amounts build up across calls, and a single false rules out the matching answer.
    // answer_locked resets both after one exchange.
    if (!then_matching) matching_after_stale_ = false;
    return *this;
}

EdcSim &EdcSim::response_amount_field(const std::string &field) {
    std::lock_guard<std::mutex> lock(m_);
    amount_field_ = field;
    amount_field_.resize(kAmountLen, ' ');
    return *this;
}

EdcSim &EdcSim::response_type(const std::string &code) {
    std::lock_guard<std::mutex> lock(m_);
    type_code_ = code;
    type_code_.resize(kTypeLen, ' ');
    return *this;
}

std::vector<std::string> EdcSim::responses() const {
    std::lock_guard<std::mutex> lock(m_);
    return responses_;
}

std::vector<Bytes> EdcSim::requests() const {
    std::lock_guard<std::mutex> lock(m_);
    return requests_;
}

std::vector<std::string> EdcSim::records() const {
    std::lock_guard<std::mutex> lock(m_);
    return records_;
}

int EdcSim::kiosk_acks() const {
    std::lock_guard<std::mutex> lock(m_);
    return kiosk_acks_;
}

int EdcSim::kiosk_naks() const {
    std::lock_guard<std::mutex> lock(m_);
    return kiosk_naks_;
}

int EdcSim::responses_sent() const {
    std::lock_guard<std::mutex> lock(m_);
    return responses_sent_;
}

EdcSim::LineCheck EdcSim::line_check() const {
    std::lock_guard<std::mutex> lock(m_);
    return line_check_;
}

std::string EdcSim::last_response() const {
    std::lock_guard<std::mutex> lock(m_);
    return response_;
}

bool EdcSim::wait_kiosk_acks(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return kiosk_acks_ >= n; });
}

std::uint8_t EdcSim::lrc(const std::string &data) {
    std::uint8_t x = 0;
    for (char c : data) x ^= static_cast<std::uint8_t>(c);
    // The LRC is the XOR of every data byte and the ETX; STX is left out. For data "A" (0x41) the
    // LRC is 0x41 ^ 0x03 = 0x42.
    return static_cast<std::uint8_t>(x ^ ETX);
}

Bytes EdcSim::frame(const std::string &data) {
    Bytes f;
    f.reserve(data.size() + 3);
    f.push_back(STX);
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(ETX);
    f.push_back(lrc(data));
    return f;
}

void EdcSim::on_receive(const Bytes &chunk) {
    std::lock_guard<std::mutex> lock(m_);
    for (std::uint8_t b : chunk) {
        switch (rx_) {
            case Rx::Idle:
                if (b == STX) {
                    frame_.assign(1, b);
                    rx_ = Rx::Frame;
                    pending_control_ = -1;
                } else if (b == ACK || b == NAK) {
                    // A control counts only as two equal bytes in a row. The first byte is held in
                    // pending_control_, and any other byte in between cancels it, so ACK NAK ACK
                    // ACK yields one ACK.
                    if (pending_control_ == b) {
                        pending_control_ = -1;
                        on_kiosk_control(b);
                    } else {
                        pending_control_ = b;
                    }
                } else {
                    pending_control_ = -1;
                }
                break;
            case Rx::Frame:
                frame_.push_back(b);
                if (b == ETX) {
                    rx_ = Rx::Lrc;
                } else if (frame_.size() > kMaxFrame) {
                    rx_ = Rx::Idle;
                }
                break;
            case Rx::Lrc:
                frame_.push_back(b);
                rx_ = Rx::Idle;
                on_request(frame_);
                break;
        }
    }
}

EdcSim::LineCheck EdcSim::check_line() const {
    termios req{};
    // The result is Unchecked when the requested settings cannot be read. Otherwise SevenEven
    // needs 7 data bits, even parity, one stop bit and 9600 baud in both directions.
    if (!requested_settings(req)) return LineCheck::Unchecked;
    bool ok = (req.c_cflag & CSIZE) == CS7 && (req.c_cflag & PARENB) != 0 &&
              (req.c_cflag & PARODD) == 0 && (req.c_cflag & CSTOPB) == 0 &&
              cfgetospeed(&req) == B9600 && cfgetispeed(&req) == B9600;
    return ok ? LineCheck::SevenEven : LineCheck::Wrong;
}

void EdcSim::on_request(const Bytes &raw) {
    requests_.push_back(raw);
    // The line is checked again at each request, so a port reconfigured between requests is judged
    // afresh.
    line_check_ = check_line();
    if (line_check_ == LineCheck::Wrong) return;  // the terminal hears garbage only

    // raw always holds at least STX, ETX and LRC, so data is the text between STX and ETX and may
    // be empty.
    std::string data(raw.begin() + 1, raw.end() - 2);
    if (lrc(data) != raw.back()) {
        queue_locked(std::chrono::milliseconds(0), Bytes{NAK, NAK});
        return;
    }
    records_.push_back(data);
    // The record is stored before nak_first_ rejects it, so records_ includes the NAKed frames;
    // each rejection uses up one count.
    if (nak_first_ > 0) {
        --nak_first_;
        queue_locked(std::chrono::milliseconds(0), Bytes{NAK, NAK});
        return;
    }
    switch (ack_style_) {
        case AckStyle::Ack:
            queue_locked(std::chrono::milliseconds(0), Bytes{ACK, ACK});
            break;
        case AckStyle::NoisyAck:
            queue_locked(std::chrono::milliseconds(0), Bytes{kNoise, ACK, ACK});
            break;
        case AckStyle::LoneAck:
            queue_locked(std::chrono::milliseconds(0), Bytes{ACK});
            // A lone ACK or no ACK at all ends the exchange here, and no response record follows.
            return;
        case AckStyle::None:
            return;
    }
    // Void, settlement, terminate and reboot records, and a terminal set silent, stop after the
    // acknowledgement.
    if (send_only_type(data) || silent_) return;
    if (wait_for_card_) {
        // The terminal shows "present card" and answers once the customer taps one.
        card_request_ = data;
        card_awaited_ = true;
        return;
    }
    answer_locked(data, result_code_);
}

void EdcSim::answer_locked(const std::string &data, const std::string &result) {
    // The answer: the request record with the result code filled in, at the chosen
    // length.
    std::string rsp = data;
    // The record is padded or cut to 600 characters before any field is overwritten, so the
    // offsets below are always in range.
    rsp.resize(kRecordLen, ' ');
    rsp.replace(kResultOffset, kResultLen, result);
    if (!type_code_.empty()) rsp.replace(0, kTypeLen, type_code_);
    if (!amount_field_.empty()) rsp.replace(kAmountOffset, kAmountLen, amount_field_);

    // Stale answers for other amounts go first, each after the kiosk's acknowledgement
    // of the one before; then the matching answer, unless it was ruled out.
    next_responses_.clear();
    for (int amount : stale_amounts_) {
        char field[kAmountLen + 8];
        // The amount is written as ten zero-padded digits followed by "00", so 1500 gives
        // "000000150000"; substr keeps exactly twelve characters.
        std::snprintf(field, sizeof field, "%010d00", amount);
        std::string stale = rsp;
        stale.replace(kAmountOffset, kAmountLen, std::string(field).substr(0, kAmountLen));
        next_responses_.push_back(stale);
    }
    // With stale amounts and then_matching false, only the stale answers go out. With no stale
    // amounts the list holds just rsp, so front() always has an entry.
    if (stale_amounts_.empty() || matching_after_stale_) next_responses_.push_back(rsp);
    stale_amounts_.clear();
    matching_after_stale_ = true;
    std::string first = next_responses_.front();
    next_responses_.pop_front();
    start_response_locked(first);
}

void EdcSim::start_response_locked(std::string rsp) {
    // data_length_ pads the record with spaces or cuts it; response_ and responses_ keep the
    // resized text.
    rsp.resize(data_length_, ' ');
    // If the forced bad LRC happens to equal the real one, the last character is swapped between a
    // space and '.'. This changes the real LRC, so the forced byte is wrong.
    if (bad_lrc_sends_ > 0 && bad_lrc_value_set_ && !rsp.empty() && lrc(rsp) == bad_lrc_value_) {
        rsp.back() = rsp.back() == ' ' ? '.' : ' ';  // make the forced value a wrong one
    }
    response_ = rsp;
    responses_.push_back(rsp);
    sends_ = 0;
    awaiting_kiosk_ = true;
    send_response_locked(false);
}

void EdcSim::on_kiosk_control(std::uint8_t code) {
    if (code == ACK) {
        ++kiosk_acks_;
        // Only an ACK that answers a response in flight moves on to the next queued response; any
        // other ACK is only counted.
        const bool next = awaiting_kiosk_ && !next_responses_.empty();
        awaiting_kiosk_ = false;
        cv_.notify_all();
        if (next) {
            std::string rsp = next_responses_.front();
            next_responses_.pop_front();
            start_response_locked(rsp);
        }
        return;
    }
    ++kiosk_naks_;
    // sends_ counts the first send too, so max_sends_ of 3 allows two resends. After that, or when
    // no response is in flight, a NAK ends the wait.
    if (awaiting_kiosk_ && sends_ < max_sends_) {
        send_response_locked(true);
    } else {
        awaiting_kiosk_ = false;
    }
}

void EdcSim::send_response_locked(bool resend) {
    Bytes f = frame(response_);
    if (bad_lrc_sends_ > 0) {
        --bad_lrc_sends_;
        std::uint8_t right = f.back();
        // The corrupted byte differs from the right one in its low four bits; if that gives STX,
        // it is XORed with 0x1F instead. A forced value replaces it outright.
        std::uint8_t wrong = static_cast<std::uint8_t>(right ^ 0x0F);
        if (wrong == STX) wrong = static_cast<std::uint8_t>(right ^ 0x1F);  // 02 passes
        f.back() = bad_lrc_value_set_ ? bad_lrc_value_ : wrong;
    }
    // noise_ comes before the first send and resend_lead_ before each resend; either may be empty.
    Bytes all = resend ? resend_lead_ : noise_;
    all.insert(all.end(), f.begin(), f.end());
    ++sends_;
    ++responses_sent_;

    // The piece count is capped at the byte count, and each piece holds the byte count divided by
    // the piece count, rounded up, so fewer pieces can result: 9 bytes in 4 pieces gives a step of
    // 3 and three pieces. The first piece waits respond_after_ or resend_after_, and each later
    // piece waits piece_pause_.
    const std::size_t pieces = std::min(pieces_, std::max<std::size_t>(all.size(), 1));
    const std::size_t step = (all.size() + pieces - 1) / pieces;
    std::chrono::milliseconds delay = resend ? resend_after_ : respond_after_;
    for (std::size_t off = 0; off < all.size(); off += step) {
        std::size_t end = std::min(all.size(), off + step);
        queue_locked(delay, Bytes(all.begin() + static_cast<std::ptrdiff_t>(off),
                                  all.begin() + static_cast<std::ptrdiff_t>(end)));
        delay = piece_pause_;
    }
}

void EdcSim::queue_locked(std::chrono::milliseconds delay, Bytes bytes) {
    auto now = std::chrono::steady_clock::now();
    // Each item falls due its delay after the later of now and the previous item's due time, so
    // output keeps queue order and delays add up. Two items queued together with 100 ms and 50 ms
    // fall due at 100 and 150 ms, which lets sender_loop look only at the front.
    auto due = std::max(now, last_due_) + delay;
    last_due_ = due;
    out_.push_back(Out{due, std::move(bytes)});
    cv_.notify_all();
}

void EdcSim::sender_loop() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        cv_.wait(lock, [&] { return stop_sender_ || !out_.empty(); });
        if (stop_sender_) return;
        // The wait above returns only with an item queued (or when stopping).
        // cppcheck-suppress containerOutOfBounds
        auto due = out_.front().due;
        if (cv_.wait_until(lock, due, [&] { return stop_sender_; })) return;
        // Checks the front item against the clock again before taking it.
        if (out_.empty() || out_.front().due > std::chrono::steady_clock::now()) continue;
        Bytes bytes = std::move(out_.front().bytes);
        out_.pop_front();
        // The lock is released during write, so on_receive and the setters, which take m_, are not
        // held up by output.
        lock.unlock();
        write(bytes);
        lock.lock();
    }
}

}  // namespace velto_sim
