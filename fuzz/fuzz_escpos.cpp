// The printer emulator's ESC/POS interpreter, fed with any bytes: captured print jobs
// come from outside the emulator (files handed to velto-print-render, a line from a host
// under test). The stream is fed in the chunks the input describes, so commands and Big5
// characters are cut at every possible place, and the model must equal the one built
// from the same bytes fed at once.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "velto_sim/printer_emulator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using velto_sim::PrinterEmulator;
    auto parts = velto_fuzz::chunks(data, size);
    std::vector<std::uint8_t> stream;
    PrinterEmulator split;
    for (const auto &p : parts) {
        split.feed(p.data(), p.size());
        stream.insert(stream.end(), p.begin(), p.end());
    }
    split.finish();
    PrinterEmulator whole;
    whole.feed(stream.data(), stream.size());
    whole.finish();

    if (split.consumed() != stream.size() || whole.consumed() != stream.size()) __builtin_trap();
    if (split.pages().size() > PrinterEmulator::kMaxPages) __builtin_trap();
    if (split.diagnostics().size() > PrinterEmulator::kMaxDiagnostics + 1) __builtin_trap();
    if (split.pages().size() != whole.pages().size()) __builtin_trap();
    if (split.diagnostics().size() != whole.diagnostics().size()) __builtin_trap();
    for (std::size_t i = 0; i < split.pages().size(); ++i) {
        const auto &a = split.pages()[i], &b = whole.pages()[i];
        if (a.height > PrinterEmulator::kMaxPageHeight) __builtin_trap();
        if (a.all_text() != b.all_text() || a.qrcodes.size() != b.qrcodes.size() ||
            a.barcodes.size() != b.barcodes.size()) {
            __builtin_trap();
        }
    }
    return 0;
}
