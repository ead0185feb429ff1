// The receipt printer as a live device on a pseudo-terminal: every byte the library
// writes goes through the emulator as it arrives. See velto_sim/printer_emulator.h.
#include "velto_sim/printer_emulator.h"

namespace velto_sim {

PrinterSim::PrinterSim() : emu_(new PrinterEmulator) {}

PrinterSim::~PrinterSim() {
    stop();
}

void PrinterSim::on_receive(const Bytes &chunk) {
    {
        std::lock_guard<std::mutex> lock(m_);
        emu_->feed(chunk);
    }
    cv_.notify_all();
}

std::vector<PrintedPage> PrinterSim::pages() const {
    std::lock_guard<std::mutex> lock(m_);
    return emu_->pages();
}

std::vector<PrinterDiagnostic> PrinterSim::diagnostics() const {
    std::lock_guard<std::mutex> lock(m_);
    return emu_->diagnostics();
}

int PrinterSim::cuts() const {
    std::lock_guard<std::mutex> lock(m_);
    return emu_->cuts();
}

bool PrinterSim::wait_pages(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return emu_->pages().size() >= n; });
}

std::vector<PrintedPage> PrinterSim::flush(std::vector<PrinterDiagnostic> *diagnostics) {
    std::lock_guard<std::mutex> lock(m_);
    emu_->finish();
    std::vector<PrintedPage> out = emu_->pages();
    if (diagnostics != nullptr) *diagnostics = emu_->diagnostics();
    emu_.reset(new PrinterEmulator);
    return out;
}

}  // namespace velto_sim
