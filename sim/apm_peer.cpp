/*
 * Simulates the kiosk's UDP partner, answering each datagram with a script of timed replies chosen
 * by the request's command word. A one-shot script from answer is used before any standing script
 * from answer_always, and one-shot scripts for a word are used oldest first. Each matched request
 * gets its own sender thread, and sending_ counts the scripts still running for wait_idle and the
 * destructor.
 */
#include "velto_sim/apm_peer.h"

namespace velto_sim {

ApmPeer::ApmPeer(std::uint16_t port, const std::string &address) : UdpPeer(address, port) {}

// stopping_ wakes any sender that is waiting out a delay, so the joins below return at once; the
// replies those scripts had left are dropped.
ApmPeer::~ApmPeer() {
    stop();
    {
        std::lock_guard<std::mutex> lock(script_mutex_);
        stopping_ = true;
    }
    script_cv_.notify_all();
    for (auto &t : senders_) {
        if (t.joinable()) t.join();
    }
}

ApmPeer &ApmPeer::answer(const std::string &word, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(script_mutex_);
    queued_[word].push_back(std::move(replies));
    return *this;
}

ApmPeer &ApmPeer::answer_always(const std::string &word, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(script_mutex_);
    always_[word] = std::move(replies);
    return *this;
}

std::vector<std::string> ApmPeer::requests() const {
    std::vector<std::string> out;
    for (const auto &d : received()) out.push_back(d.text());
    return out;
}

// True once no script is being sent and every one-shot script has been used; a one-shot script
// whose request never arrives keeps it false until the timeout.
bool ApmPeer::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(script_mutex_);
    return script_cv_.wait_for(lock, timeout, [&] {
        if (sending_ != 0) return false;
        for (const auto &q : queued_) {
            if (!q.second.empty()) return false;
        }
        return true;
    });
}

// The text up to the first ':' or '$', or all of it when neither occurs: "PAY:100" gives "PAY".
std::string ApmPeer::command_word(const std::string &text) {
    return text.substr(0, text.find_first_of(":$"));
}

void ApmPeer::on_datagram(const Datagram &d) {
    std::vector<Reply> replies;
    {
        std::lock_guard<std::mutex> lock(script_mutex_);
        const std::string word = command_word(d.text());
        auto q = queued_.find(word);
        if (q != queued_.end() && !q->second.empty()) {
            replies = std::move(q->second.front());
            q->second.pop_front();
        } else {
            auto a = always_.find(word);
            // A word with no script is ignored, and the request gets no reply.
            if (a == always_.end()) return;
            replies = a->second;
        }
        // Counted under the lock before the thread starts, so wait_idle cannot see an idle peer
        // between the match and the first send.
        ++sending_;
        senders_.emplace_back([this, to = d.from, r = std::move(replies)] { send_script(to, r); });
    }
}

// Sends one request's answers in order, each after its delay; a destructor in progress
// cuts the delays short.
void ApmPeer::send_script(sockaddr_in to, std::vector<Reply> replies) {
    for (const auto &r : replies) {
        if (r.delay.count() > 0) {
            std::unique_lock<std::mutex> lock(script_mutex_);
            if (script_cv_.wait_for(lock, r.delay, [&] { return stopping_; })) break;
        }
        send_to(to, r.with_nul ? r.text + std::string(1, '\0') : r.text);
    }
    {
        std::lock_guard<std::mutex> lock(script_mutex_);
        --sending_;
    }
    script_cv_.notify_all();
}

}  // namespace velto_sim
