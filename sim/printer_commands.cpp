// The emulated printer's ESC and GS commands: initialise, character settings, print
// positions, motion units, paper cuts and page mode. Bar codes and QR codes are in
// printer_symbols.cpp. See printer_interpreter.h.
#include <algorithm>

#include "printer_interpreter.h"

namespace velto_sim {

std::size_t PrinterEmulator::State::esc(Command &c) {
    const std::uint8_t *b = c.b;
    switch (b[1]) {
        case '@':  // initialise: drops what is not printed yet
            if (layout.holds_unprinted())
                diag(c.off, "ESC @ discards content that was not printed");
            layout.reset();
            symbols = SymbolSettings();
            return 2;
        case 'E':
            if (!have(c, 3, "ESC E")) return c.short_result;
            layout.style.bold = (b[2] & 1) != 0;
            return 3;
        case '$':
            if (!have(c, 4, "ESC $")) return c.short_result;
            (void)layout.set_x(layout.h_dots(c.u16(2)));
            return 4;
        case 'a': {
            if (!have(c, 3, "ESC a")) return c.short_result;
            int a = digit_param(b[2]);
            if (in_range(c, a, 0, 2, b[2], "ESC a alignment")) layout.style.align = a;
            return 3;
        }
        case 'L':
        case 'W':
        case 'T':
            return page_mode_command(c);
        case 'i':
        case 'm':
            return paper_cut(c);
        default:
            return unknown_command(c);
    }
}

std::size_t PrinterEmulator::State::gs(Command &c) {
    const std::uint8_t *b = c.b;
    switch (b[1]) {
        case '!':
            if (!have(c, 3, "GS !")) return c.short_result;
            layout.style.wm = ((b[2] >> 4) & 7) + 1;
            layout.style.hm = (b[2] & 7) + 1;
            return 3;
        case 'P':
            if (!have(c, 4, "GS P")) return c.short_result;
            layout.h_unit = b[2] != 0 ? b[2] : kDotsPerInch;
            layout.v_unit = b[3] != 0 ? b[3] : kDotsPerInch;
            return 4;
        case '$':
            return page_mode_command(c);
        case 'H':
        case 'h':
        case 'w':
        case 'k':
            return barcode_command(c);
        case '(':
            return qr_command(c);
        default:
            return unknown_command(c);
    }
}

std::size_t PrinterEmulator::State::unknown_command(Command &c) {
    diag(c.off, std::string("unknown command ") + (c.b[0] == kESC ? "ESC " : "GS ") + hex2(c.b[1]));
    return 2;
}

std::size_t PrinterEmulator::State::paper_cut(Command &c) {
    // The kiosk sends one 00 byte after each cut command; it belongs to it.
    if (c.avail < 3 && !c.at_end) return 0;
    std::size_t n = (c.avail >= 3 && c.b[2] == 0) ? 3 : 2;
    if (layout.page_mode()) {
        diag(c.off, "paper cut in page mode ignored");
        return n;
    }
    layout.print_line(false);
    ++emu.cuts_;
    emu.end_page(true, c.off);
    return n;
}

std::size_t PrinterEmulator::State::page_mode_command(Command &c) {
    const std::uint8_t *b = c.b;
    if (b[0] == kGS) {  // GS $: vertical position
        if (!have(c, 4, "GS $")) return c.short_result;
        layout.set_page_y(layout.v_dots(c.u16(2)));
        return 4;
    }
    switch (b[1]) {
        case 'L':
            layout.enter_page_mode();
            return 2;
        case 'W': {
            if (!have(c, 10, "ESC W")) return c.short_result;
            int w = layout.h_dots(c.u16(6)), h = layout.v_dots(c.u16(8));
            if (w == 0 || h == 0) {
                diag(c.off, "ESC W with an empty print area ignored");
                return 10;
            }
            // The area cannot be wider than the paper nor longer than a page.
            PrintArea &a = layout.area;
            a.x = std::min(layout.h_dots(c.u16(2)), kPaperWidth - 1);
            a.y = clamp_y(layout.v_dots(c.u16(4)));
            a.w = std::min(w, kPaperWidth - a.x);
            a.h = clamp_y(h);
            return 10;
        }
        default: {  // 'T'
            if (!have(c, 3, "ESC T")) return c.short_result;
            int d = digit_param(b[2]);
            if (in_range(c, d, 0, 3, b[2], "ESC T direction")) {
                layout.direction = d;
                if (d != 0) {
                    diag(c.off, "page-mode print direction " + std::to_string(d) +
                                    " is drawn left to right");
                }
            }
            return 3;
        }
    }
}

}  // namespace velto_sim
