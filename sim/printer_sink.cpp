/*
 * Keeps every chunk that arrives on the printer line with its arrival time on the steady clock, so
 * a test can split the output into steps. A new step begins wherever the gap to the previous chunk
 * is at least quiet_. Receiving starts in the constructor and stops in the destructor. All access
 * to chunks_ goes through chunks_mutex_, because on_receive runs while tests read the record.
 */
#include "velto_sim/printer_sink.h"

#include <algorithm>
#include <thread>

namespace velto_sim {

PrinterSink::PrinterSink(std::chrono::milliseconds quiet) : quiet_(quiet) {
    start();
}

PrinterSink::~PrinterSink() {
    stop();
}

void PrinterSink::on_receive(const Bytes &chunk) {
    std::lock_guard<std::mutex> lock(chunks_mutex_);
    chunks_.push_back(Chunk{std::chrono::steady_clock::now(), chunk});
}

// With quiet_ 100 ms and chunks at 0, 30 and 200 ms, the first two are joined into one step and
// the third forms a second step. An empty record gives no steps.
std::vector<Bytes> PrinterSink::steps() const {
    std::lock_guard<std::mutex> lock(chunks_mutex_);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        if (i == 0 || chunks_[i].at - chunks_[i - 1].at >= quiet_) out.emplace_back();
        out.back().insert(out.back().end(), chunks_[i].bytes.begin(), chunks_[i].bytes.end());
    }
    return out;
}

// Uses the same split rule as steps(), so the Nth time here is when the Nth step began. For the
// example above, that is 0 and 200 ms.
std::vector<std::chrono::steady_clock::time_point> PrinterSink::step_starts() const {
    std::lock_guard<std::mutex> lock(chunks_mutex_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        if (i == 0 || chunks_[i].at - chunks_[i - 1].at >= quiet_) out.push_back(chunks_[i].at);
    }
    return out;
}

bool PrinterSink::wait_idle(std::chrono::milliseconds settle,
                            std::chrono::milliseconds timeout) const {
    // Quiet is counted from the call at the earliest: bytes the library has written may
    // still wait in the line's buffer for the reader thread.
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + timeout;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(chunks_mutex_);
            // The line counts as idle once settle has passed since the later of the call and the
            // last chunk. If the last chunk came a second before the call, the wait still lasts
            // settle from the call.
            if (!chunks_.empty() && now - std::max(start, chunks_.back().at) >= settle) {
                return true;
            }
            // The timeout only ends the wait while nothing at all has arrived.
            if (chunks_.empty() && now >= deadline) return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void PrinterSink::clear() {
    std::lock_guard<std::mutex> lock(chunks_mutex_);
    chunks_.clear();
    // Also empties the raw byte record, so both views start again together.
    clear_received();
}

}  // namespace velto_sim
