// The emulated printer's ESC, GS and FS commands: initialise, character settings, code
// tables and Kanji mode, print positions, motion units, paper cuts and page mode. Bar
// codes and QR codes are in printer_symbols.cpp. See printer_interpreter.h.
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
        case '!':
            return print_modes(c);
        case '-': {  // underline: 0 off, 1 or 2 dots thick
            if (!have(c, 3, "ESC -")) return c.short_result;
            int u = digit_param(b[2]);
            if (in_range(c, u, 0, 2, b[2], "ESC - underline")) layout.style.underline = u;
            return 3;
        }
        case 'M': {  // character font: 0 Font A, 1 Font B
            if (!have(c, 3, "ESC M")) return c.short_result;
            int f = digit_param(b[2]);
            if (in_range(c, f, 0, 1, b[2], "ESC M font")) layout.style.font_b = f == 1;
            return 3;
        }
        case 't':  // code table of the single-byte characters from 80 up
            if (!have(c, 3, "ESC t")) return c.short_result;
            layout.style.code_table = b[2];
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
        case 'B':  // reverse printing: white on black
            if (!have(c, 3, "GS B")) return c.short_result;
            layout.style.reverse = (b[2] & 1) != 0;
            return 3;
        case 'V':
            return paper_cut(c);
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

// FS & and FS .: Kanji mode on and off. In Kanji mode (the kiosk printer's setting at
// power-on and after ESC @) bytes 81..FE start Big5 characters; outside it they are
// characters of the ESC t code table.
std::size_t PrinterEmulator::State::fs(Command &c) {
    switch (c.b[1]) {
        case '&':
            layout.style.kanji = true;
            return 2;
        case '.':
            layout.style.kanji = false;
            return 2;
        default:
            return unknown_command(c);
    }
}

std::size_t PrinterEmulator::State::unknown_command(Command &c) {
    const char *prefix = c.b[0] == kESC ? "ESC " : c.b[0] == kGS ? "GS " : "FS ";
    diag(c.off, std::string("unknown command ") + prefix + hex2(c.b[1]));
    return 2;
}

// ESC ! n: several character settings at once. Bit 0 Font B, bit 3 bold, bit 4 double
// height, bit 5 double width, bit 7 underline (one dot).
std::size_t PrinterEmulator::State::print_modes(Command &c) {
    if (!have(c, 3, "ESC !")) return c.short_result;
    const std::uint8_t n = c.b[2];
    TextStyle &s = layout.style;
    s.font_b = (n & 0x01) != 0;
    s.bold = (n & 0x08) != 0;
    s.hm = (n & 0x10) != 0 ? 2 : 1;
    s.wm = (n & 0x20) != 0 ? 2 : 1;
    s.underline = (n & 0x80) != 0 ? 1 : 0;
    return 3;
}

// Paper cuts. ESC i (full) and ESC m (partial): the kiosk sends one 00 byte after each,
// which belongs to the command. GS V m: m 0 or 48 full cut, 1 or 49 partial cut. GS V m n:
// feed n motion units, then cut; m 65, 97 or 103 full, 66, 98 or 104 partial (the three
// pairs differ in where the printer holds the paper, which leaves the same receipt).
std::size_t PrinterEmulator::State::paper_cut(Command &c) {
    std::size_t n = 3;
    bool partial = false;
    int feed = 0;
    if (c.b[0] == kESC) {
        if (c.avail < 3 && !c.at_end) return 0;
        n = (c.avail >= 3 && c.b[2] == 0) ? 3 : 2;
        partial = c.b[1] == 'm';
    } else {
        if (!have(c, 3, "GS V")) return c.short_result;
        const int m = c.b[2];
        switch (m) {
            case 0:
            case 48:
                break;
            case 1:
            case 49:
                partial = true;
                break;
            case 65:
            case 66:
            case 97:
            case 98:
            case 103:
            case 104:
                if (!have(c, 4, "GS V")) return c.short_result;
                n = 4;
                partial = m % 2 == 0;
                feed = layout.v_dots(c.b[3]);
                break;
            default:
                diag(c.off, "GS V cut function " + std::to_string(m) + " unknown");
                return 3;
        }
    }
    if (layout.page_mode()) {
        diag(c.off, "paper cut in page mode ignored");
        return n;
    }
    if (feed > 0) {
        layout.feed_paper(feed);
    } else {
        layout.print_line(false);
    }
    ++emu.cuts_;
    emu.end_page(true, partial, c.off);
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
