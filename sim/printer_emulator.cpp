// ESC/POS interpreter of the emulated receipt printer. See velto_sim/printer_emulator.h.
//
// This file holds the stream handling (feed, finish, pages) and the first byte of every
// command: text, control bytes, and the ESC, GS and FS prefixes handed on to their
// families.
#include "velto_sim/printer_emulator.h"

#include <algorithm>

#include "printer_interpreter.h"

namespace velto_sim {

namespace {

bool big5_trail(std::uint8_t b) {
    return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE);
}

}  // namespace

std::string PrintedPage::all_text() const {
    std::string s;
    for (const auto &t : texts) s += t.text;
    return s;
}

PrinterEmulator::State::State(PrinterEmulator &emulator)
    : emu(emulator), layout([&emulator](std::size_t offset, const std::string &message) {
          emulator.diag(offset, message);
      }) {}

PrinterEmulator::PrinterEmulator() : st_(new State(*this)) {}

PrinterEmulator::~PrinterEmulator() = default;

void PrinterEmulator::diag(std::size_t offset, const std::string &message) {
    if (diagnostics_.size() < kMaxDiagnostics) {
        diagnostics_.push_back({offset, message});
    } else if (diagnostics_.size() == kMaxDiagnostics) {
        diagnostics_.push_back({offset, "further diagnostics dropped"});
    }
}

bool PrinterEmulator::State::have(Command &c, std::size_t n, const char *name) {
    if (c.avail >= n) return true;
    if (c.at_end) {
        diag(c.off, std::string("truncated command ") + name + " at the end of the stream");
        c.short_result = c.avail;
    } else {
        c.short_result = 0;
    }
    return false;
}

bool PrinterEmulator::State::in_range(const Command &c, int value, int lo, int hi, int raw,
                                      const char *what) {
    if (value >= lo && value <= hi) return true;
    diag(c.off, std::string(what) + " " + std::to_string(raw) + " out of range");
    return false;
}

std::size_t PrinterEmulator::step(std::size_t pos, bool at_end) {
    Command c{pending_.data() + pos, pending_.size() - pos, base_offset_ + pos, at_end};
    return st_->interpret(c);
}

std::size_t PrinterEmulator::State::interpret(Command &c) {
    const std::uint8_t first = c.b[0];
    // Outside Kanji mode every byte from 80 up is a character of the code table.
    const bool high_text = layout.style.kanji ? (first >= 0x81 && first <= 0xFE) : first >= 0x80;
    if ((first >= 0x20 && first <= 0x7E) || high_text) return text(c);
    if (first != kESC && first != kGS && first != kFS) {
        layout.close_run();
        return control(c);
    }
    if (!have(c, 2, first == kESC ? "ESC" : first == kGS ? "GS" : "FS")) return c.short_result;
    layout.close_run();
    return first == kESC ? esc(c) : first == kGS ? gs(c) : fs(c);
}

// A printable ASCII character, a character of the code table (outside Kanji mode), or a
// Big5 character (lead byte 81..FE and a trail byte).
std::size_t PrinterEmulator::State::text(Command &c) {
    const std::uint8_t *b = c.b;
    if (b[0] <= 0x7E || !layout.style.kanji) {
        layout.put_char(b, 1, c.off);
        return 1;
    }
    if (c.avail < 2) {
        if (!c.at_end) return 0;
        diag(c.off, "truncated Big5 character at the end of the stream");
        return 1;
    }
    if (!big5_trail(b[1])) {
        diag(c.off, "byte " + hex2(b[0]) + " " + hex2(b[1]) + " is not a Big5 character");
        return 1;
    }
    layout.put_char(b, 2, c.off);
    return 2;
}

// LF, CR, FF; any other control byte is reported.
std::size_t PrinterEmulator::State::control(Command &c) {
    switch (c.b[0]) {
        case kLF:
            layout.line_feed();
            return 1;
        case kCR:
            layout.carriage_return();
            return 1;
        case kFF:
            layout.form_feed(c.off);
            return 1;
        default:
            diag(c.off, "unknown control byte " + hex2(c.b[0]));
            return 1;
    }
}

void PrinterEmulator::end_page(bool cut, bool partial, std::size_t offset) {
    PrintedPage page = st_->layout.take_page(cut, partial);
    if (blank(page)) return;
    if (pages_.size() < kMaxPages) {
        pages_.push_back(std::move(page));
    } else if (!st_->pages_full_reported) {
        st_->pages_full_reported = true;
        diag(offset, "too many pages: further pages are dropped");
    }
}

void PrinterEmulator::feed(const std::uint8_t *data, std::size_t len) {
    if (len == 0) return;
    pending_.insert(pending_.end(), data, data + len);
    std::size_t pos = 0;
    while (pos < pending_.size()) {
        std::size_t n = step(pos, false);
        if (n == 0) break;  // incomplete command: wait for more bytes
        pos += n;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    base_offset_ += pos;
}

void PrinterEmulator::finish() {
    std::size_t pos = 0;
    while (pos < pending_.size()) {
        std::size_t n = step(pos, true);
        pos += std::max<std::size_t>(n, 1);
    }
    base_offset_ += pending_.size();
    pending_.clear();
    // Close the paper in progress: print what is on the line, and report a page-mode area
    // that never got its FF.
    if (st_->layout.drop_unprinted_area()) {
        diag(base_offset_, "page-mode content without FF at the end of the stream (not printed)");
    }
    // A zero-length feed flushes the open run and the line through the same path as CR.
    std::uint8_t cr = kCR;
    pending_.push_back(cr);
    step(0, true);
    pending_.clear();
    end_page(false, false, base_offset_);
}

}  // namespace velto_sim
