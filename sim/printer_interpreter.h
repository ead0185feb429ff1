// The emulated printer's command interpreter: the state behind PrinterEmulator and the
// command families it dispatches to. Text and control bytes are handled in
// printer_emulator.cpp, the ESC, GS and FS settings, cuts and page-mode commands in
// printer_commands.cpp, bar codes and QR codes in printer_symbols.cpp; where the marks
// land is the layout's concern (printer_layout.h). Internal to velto_sim.
#ifndef VELTO_SIM_PRINTER_INTERPRETER_H
#define VELTO_SIM_PRINTER_INTERPRETER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "printer_layout.h"
#include "velto_sim/printer_emulator.h"

namespace velto_sim {

constexpr std::uint8_t kLF = 0x0A, kCR = 0x0D, kFF = 0x0C, kESC = 0x1B, kFS = 0x1C, kGS = 0x1D;

// The bytes of one command as far as they have arrived, from its first byte on.
struct Command {
    const std::uint8_t *b;
    std::size_t avail;  // bytes here, the first included
    std::size_t off;    // stream offset of the first byte
    bool at_end;        // no more bytes will come
    // What step() returns when have() found the command short: 0 to wait for more bytes,
    // or (at the end of the stream) the rest of the bytes, reported as truncated.
    std::size_t short_result = 0;

    // Little-endian 16-bit parameter at b[i].
    int u16(std::size_t i) const { return b[i] | (b[i + 1] << 8); }
};

// Bar code and QR code settings (ESC @ restores them).
struct SymbolSettings {
    int hri = 0, bar_height = 162, bar_module = 3;
    int qr_model = 2, qr_module = 3;
    char qr_ecc = 'L';
    std::string qr_data;
    bool qr_stored = false;
};

// Interprets an ESC/GS parameter that ESC/POS gives both as a number and as its digit.
inline int digit_param(std::uint8_t v) {
    return v >= '0' && v <= '9' ? v - '0' : v;
}

struct PrinterEmulator::State {
    explicit State(PrinterEmulator &emulator);

    PrinterEmulator &emu;
    PrinterLayout layout;
    SymbolSettings symbols;
    bool pages_full_reported = false;

    // One command or text character at c.b; the bytes it took, or 0 for more.
    std::size_t interpret(Command &c);

    // True when the command's n bytes are here; otherwise sets c.short_result (reporting
    // a command the stream ends in).
    bool have(Command &c, std::size_t n, const char *name);
    void diag(std::size_t offset, const std::string &message) { emu.diag(offset, message); }
    // True when a parameter lies in [lo, hi]; one outside is reported with its value as
    // sent (raw) and the setting stays as it was.
    bool in_range(const Command &c, int value, int lo, int hi, int raw, const char *what);

    // The command families.
    std::size_t text(Command &c);
    std::size_t control(Command &c);
    std::size_t esc(Command &c);
    std::size_t gs(Command &c);
    std::size_t fs(Command &c);
    // An ESC, GS or FS command this printer does not know: reported, its two bytes passed
    // over.
    std::size_t unknown_command(Command &c);
    std::size_t print_modes(Command &c);        // ESC !
    std::size_t paper_cut(Command &c);          // ESC i, ESC m, GS V
    std::size_t page_mode_command(Command &c);  // ESC L, ESC W, ESC T, GS $
    std::size_t barcode_command(Command &c);    // GS H, GS h, GS w, GS k
    std::size_t qr_command(Command &c);         // GS ( k
};

}  // namespace velto_sim

#endif
