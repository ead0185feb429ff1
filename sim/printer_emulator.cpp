// ESC/POS interpreter of the emulated receipt printer. See velto_sim/printer_emulator.h.
//
// Geometry follows a 203-dpi line thermal printer: Font A cells of 12 x 24 dots for
// single-byte characters, 24 x 24 for Big5 characters, both scaled by GS !; 30 dots of
// line spacing. In page mode characters stand on the print position (its y is the
// bottom of the cells), a bar code's bars end on it, and a QR code hangs from it.
#include "velto_sim/printer_emulator.h"

#include <iconv.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velto_sim {

namespace {

constexpr std::uint8_t kLF = 0x0A, kCR = 0x0D, kFF = 0x0C, kESC = 0x1B, kGS = 0x1D;

constexpr int kCellWidth = 12;  // Font A, single-byte character
constexpr int kCellHeight = 24;
constexpr int kLineSpacing = 30;  // default line spacing in dots
constexpr int kDotsPerInch = 203;
// Default page-mode print area: the whole printable width, 1662 dots (about 208 mm) high.
constexpr int kDefaultAreaHeight = 1662;
// Longest bar code data the printer takes (GS k data bytes before the NUL).
constexpr std::size_t kMaxBarcodeData = 255;

// CODE39 symbol table: for each character the widths of its 9 elements (5 bars and 4
// spaces, alternating, bar first), 1 = wide.
struct Code39Entry {
    char c;
    const char *pattern;
};
constexpr Code39Entry kCode39[] = {
    {'0', "000110100"}, {'1', "100100001"}, {'2', "001100001"}, {'3', "101100000"},
    {'4', "000110001"}, {'5', "100110000"}, {'6', "001110000"}, {'7', "000100101"},
    {'8', "100100100"}, {'9', "001100100"}, {'A', "100001001"}, {'B', "001001001"},
    {'C', "101001000"}, {'D', "000011001"}, {'E', "100011000"}, {'F', "001011000"},
    {'G', "000001101"}, {'H', "100001100"}, {'I', "001001100"}, {'J', "000011100"},
    {'K', "100000011"}, {'L', "001000011"}, {'M', "101000010"}, {'N', "000010011"},
    {'O', "100010010"}, {'P', "001010010"}, {'Q', "000000111"}, {'R', "100000110"},
    {'S', "001000110"}, {'T', "000010110"}, {'U', "110000001"}, {'V', "011000001"},
    {'W', "111000000"}, {'X', "010010001"}, {'Y', "110010000"}, {'Z', "011010000"},
    {'-', "010000101"}, {'.', "110000100"}, {' ', "011000100"}, {'$', "010101000"},
    {'/', "010100010"}, {'+', "010001010"}, {'%', "000101010"}, {'*', "010010100"},
};

int code39_width(std::size_t chars, int module) {
    if (chars == 0) return 0;
    int per_char = 3 * code39_wide(module) + 6 * module;
    return static_cast<int>(chars) * per_char + static_cast<int>(chars - 1) * module;
}

bool big5_trail(std::uint8_t b) {
    return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE);
}

std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
    return buf;
}

int qr_level(char ecc) {
    switch (ecc) {
        case 'M':
            return QR_ECLEVEL_M;
        case 'Q':
            return QR_ECLEVEL_Q;
        case 'H':
            return QR_ECLEVEL_H;
        default:
            return QR_ECLEVEL_L;
    }
}

// Modules per side of the QR symbol for data at a level, or 0 when it does not fit.
int qr_modules(const std::string &data, char ecc) {
    if (data.empty()) return 0;
    QRcode *q = QRcode_encodeData(static_cast<int>(data.size()),
                                  reinterpret_cast<const unsigned char *>(data.data()), 0,
                                  static_cast<QRecLevel>(qr_level(ecc)));
    if (q == nullptr) return 0;
    int w = q->width;
    QRcode_free(q);
    return w;
}

}  // namespace

// The printer's ratio table for the two-width symbologies; module 1 is this printer's
// extension (1 and 3 dots).
int code39_wide(int module) {
    static constexpr int kWide[] = {0, 3, 5, 8, 10, 13, 15};
    return (module >= 1 && module <= 6) ? kWide[module] : module * 5 / 2;
}

const char *code39_pattern(char c) {
    for (const auto &e : kCode39) {
        if (e.c == c) return e.pattern;
    }
    return nullptr;
}

std::string PrintedPage::all_text() const {
    std::string s;
    for (const auto &t : texts) s += t.text;
    return s;
}

struct PrinterEmulator::State {
    // Character and layout settings (ESC @ restores them).
    bool bold = false;
    int wm = 1, hm = 1;
    int align = 0;  // 0 left, 1 centre, 2 right (standard mode)
    int h_unit = kDotsPerInch, v_unit = kDotsPerInch;
    int area_x = 0, area_y = 0, area_w = PrinterEmulator::kPaperWidth, area_h = kDefaultAreaHeight;
    int direction = 0;
    int hri = 0, bar_height = 162, bar_module = 3;
    int qr_model = 2, qr_module = 3;
    char qr_ecc = 'L';
    std::string qr_data;
    bool qr_stored = false;

    // Page mode: marks collected in area coordinates until FF prints them.
    bool page_mode = false;
    PrintedPage area;
    int pm_x = 0, pm_y = 0;
    int pm_line_h = 0;  // tallest cell on the page-mode line being filled

    // Standard mode: the line being filled, x relative to the line start.
    std::vector<PrintedText> line;
    int line_x = 0;
    int last_line_h = 0;  // height of a line printed by CR and not yet fed

    // The open text run: raw bytes in the printer's code page, decoded when it closes.
    bool run_open = false;
    PrintedText run;
    std::string run_bytes;

    // The paper in progress.
    PrintedPage page;
    int paper_y = 0;
    bool page_full_reported = false;
    bool pages_full_reported = false;

    iconv_t cd = reinterpret_cast<iconv_t>(-1);

    void reset_settings() {
        bold = false;
        wm = hm = 1;
        align = 0;
        h_unit = v_unit = kDotsPerInch;
        area_x = area_y = 0;
        area_w = PrinterEmulator::kPaperWidth;
        area_h = kDefaultAreaHeight;
        direction = 0;
        hri = 0;
        bar_height = 162;
        bar_module = 3;
        qr_model = 2;
        qr_module = 3;
        qr_ecc = 'L';
        qr_data.clear();
        qr_stored = false;
        page_mode = false;
        area = PrintedPage();
        pm_x = pm_y = 0;
        pm_line_h = 0;
        line.clear();
        line_x = 0;
        last_line_h = 0;
        run_open = false;
        run_bytes.clear();
    }
};

PrinterEmulator::PrinterEmulator() : st_(new State) {
    st_->cd = iconv_open("UTF-8", "BIG5");
    st_->page.width = kPaperWidth;
}

PrinterEmulator::~PrinterEmulator() {
    if (st_->cd != reinterpret_cast<iconv_t>(-1)) iconv_close(st_->cd);
}

void PrinterEmulator::diag(std::size_t offset, const std::string &message) {
    if (diagnostics_.size() < kMaxDiagnostics) {
        diagnostics_.push_back({offset, message});
    } else if (diagnostics_.size() == kMaxDiagnostics) {
        diagnostics_.push_back({offset, "further diagnostics dropped"});
    }
}

namespace {

// Bottom edge of a mark, for the extent of an area or a page.
int bottom_of(const PrintedText &t) {
    return t.baseline;
}
int bottom_of(const PrintedBarcode &b) {
    return b.y + b.height + ((b.hri & 2) ? 26 : 0);
}
int bottom_of(const PrintedQr &q) {
    return q.y + q.size;
}

template <typename T>
int extent(const std::vector<T> &v) {
    int e = 0;
    for (const auto &m : v) e = std::max(e, bottom_of(m));
    return e;
}

int page_extent(const PrintedPage &p) {
    return std::max({extent(p.texts), extent(p.barcodes), extent(p.qrcodes)});
}

std::size_t mark_count(const PrintedPage &p) {
    return p.texts.size() + p.barcodes.size() + p.qrcodes.size();
}

bool blank(const PrintedPage &p) {
    if (!p.barcodes.empty() || !p.qrcodes.empty()) return false;
    for (const auto &t : p.texts) {
        if (t.text.find_first_not_of(' ') != std::string::npos) return false;
    }
    return true;
}

}  // namespace

// Everything below runs on the interpreter's state; the helpers are lambdas over it so
// that the one dispatch function reads top to bottom.
std::size_t PrinterEmulator::step(std::size_t pos, bool at_end) {
    State &s = *st_;
    const std::uint8_t *b = pending_.data() + pos;
    const std::size_t avail = pending_.size() - pos;
    const std::size_t off = base_offset_ + pos;

    // Vertical positions stay within reach of the page limit (content past it is
    // dropped anyway), so no count of feeds can overflow them.
    auto clamp_y = [](int y) { return std::min(y, kMaxPageHeight + 1); };

    // Places a mark on the paper in progress, within the model's bounds.
    auto room_on_page = [&](std::size_t at, int bottom) {
        if (mark_count(s.page) < kMaxMarksPerPage && bottom <= kMaxPageHeight) return true;
        if (!s.page_full_reported) {
            s.page_full_reported = true;
            diag(at, "page full: further content on this page is dropped");
        }
        return false;
    };

    // Closes the open text run: decodes its Big5 bytes and files it in the page-mode area
    // or on the standard-mode line.
    auto close_run = [&]() {
        if (!s.run_open) return;
        s.run_open = false;
        std::string utf8;
        std::size_t i = 0;
        const std::string &raw = s.run_bytes;
        while (i < raw.size()) {
            auto c = static_cast<std::uint8_t>(raw[i]);
            if (c < 0x80) {
                utf8 += static_cast<char>(c);
                ++i;
                continue;
            }
            // Two-byte Big5 character (validated when it was taken in).
            char in[2] = {raw[i], raw[i + 1]};
            char out[8] = {};
            char *ip = in, *op = out;
            std::size_t il = 2, ol = sizeof out;
            bool ok = s.cd != reinterpret_cast<iconv_t>(-1) &&
                      iconv(s.cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1);
            if (s.cd != reinterpret_cast<iconv_t>(-1))
                iconv(s.cd, nullptr, nullptr, nullptr, nullptr);
            if (ok) {
                utf8.append(out, sizeof out - ol);
            } else {
                diag(s.run.offset + i, "Big5 character " + hex2(c) + " " +
                                           hex2(static_cast<std::uint8_t>(raw[i + 1])) +
                                           " has no Unicode equivalent");
                utf8 += "\xE2\x96\xA1";  // white square: an undecodable character
            }
            i += 2;
        }
        s.run.text = std::move(utf8);
        s.run_bytes.clear();
        if (s.page_mode) {
            if (s.area.texts.size() < kMaxMarksPerPage) s.area.texts.push_back(s.run);
        } else {
            s.line.push_back(s.run);
        }
    };

    // Prints the standard-mode line at the paper position; feeds when asked.
    auto print_line = [&](bool feed) {
        close_run();
        int h = 0;
        int width = 0;
        for (const auto &t : s.line) {
            h = std::max(h, kCellHeight * t.height_mult);
            width = std::max(width, t.x + t.width);
        }
        if (!s.line.empty()) {
            int shift = 0;
            if (s.align == 1) shift = std::max(0, (kPaperWidth - width) / 2);
            if (s.align == 2) shift = std::max(0, kPaperWidth - width);
            for (auto t : s.line) {
                t.x += shift;
                t.baseline = s.paper_y + h;
                if (room_on_page(t.offset, t.baseline)) s.page.texts.push_back(std::move(t));
            }
        }
        s.line.clear();
        s.line_x = 0;
        if (feed) {
            int line_h = std::max(h, s.last_line_h);
            s.paper_y = clamp_y(s.paper_y + std::max(kLineSpacing, line_h));
            s.last_line_h = 0;
        } else {
            s.last_line_h = std::max(s.last_line_h, h);
        }
    };

    // Adds a character to the open run (starting one when needed).
    auto put_char = [&](const std::uint8_t *bytes, std::size_t n, std::size_t at) {
        int w = (n == 1 ? kCellWidth : 2 * kCellWidth) * s.wm;
        // A character that does not fit the line any more goes to the next one, as the
        // printer wraps: the line width bounds every run and line.
        if (s.page_mode && s.pm_x > 0 && s.pm_x + w > s.area_w) {
            close_run();
            s.pm_x = 0;
            s.pm_y = clamp_y(std::max(s.pm_y, s.pm_line_h) + kLineSpacing);
            s.pm_line_h = 0;
        } else if (!s.page_mode && s.line_x > 0 && s.line_x + w > kPaperWidth) {
            print_line(true);
        }
        if (!s.run_open) {
            s.run_open = true;
            s.run = PrintedText();
            s.run.offset = at;
            s.run.width_mult = s.wm;
            s.run.height_mult = s.hm;
            s.run.bold = s.bold;
            if (s.page_mode) {
                s.run.x = s.pm_x;
                s.run.baseline = std::max(s.pm_y, kCellHeight * s.hm);
            } else {
                s.run.x = s.line_x;
            }
        }
        s.run_bytes.append(reinterpret_cast<const char *>(bytes), n);
        s.run.width += w;
        if (s.page_mode) {
            s.pm_x += w;
            s.pm_line_h = std::max(s.pm_line_h, kCellHeight * s.hm);
        } else {
            s.line_x += w;
        }
    };

    // Prints the page-mode area onto the paper and returns to standard mode.
    auto print_area = [&](std::size_t at) {
        close_run();
        int content = page_extent(s.area);
        if (content > s.area_h) {
            diag(at, "page content reaches dot " + std::to_string(content) +
                         ", below the print area height " + std::to_string(s.area_h) +
                         " (a printer would leave it out; shown in full)");
        }
        int top = s.paper_y + s.area_y;
        for (auto t : s.area.texts) {
            t.x += s.area_x;
            t.baseline += top;
            if (room_on_page(t.offset, t.baseline)) s.page.texts.push_back(std::move(t));
        }
        for (auto bc : s.area.barcodes) {
            bc.x += s.area_x;
            bc.y += top;
            if (room_on_page(bc.offset, bottom_of(bc))) s.page.barcodes.push_back(std::move(bc));
        }
        for (auto q : s.area.qrcodes) {
            q.x += s.area_x;
            q.y += top;
            if (room_on_page(q.offset, bottom_of(q))) s.page.qrcodes.push_back(std::move(q));
        }
        s.paper_y = clamp_y(top + std::max(s.area_h, content));
        s.area = PrintedPage();
        s.page_mode = false;
        s.pm_x = s.pm_y = 0;
        // FF gives the print area back its default; the direction stays.
        s.area_x = s.area_y = 0;
        s.area_w = kPaperWidth;
        s.area_h = kDefaultAreaHeight;
    };

    auto place_barcode = [&](PrintedBarcode bc) {
        if (s.page_mode) {
            bc.x = s.pm_x;
            bc.y = std::max(0, s.pm_y - bc.height);
            s.pm_x += bc.width;
            if (s.area.barcodes.size() < kMaxMarksPerPage) s.area.barcodes.push_back(std::move(bc));
            return;
        }
        print_line(false);
        if (s.align == 1) bc.x = std::max(0, (kPaperWidth - bc.width) / 2);
        if (s.align == 2) bc.x = std::max(0, kPaperWidth - bc.width);
        bc.y = s.paper_y;
        s.paper_y = clamp_y(bottom_of(bc));
        if (room_on_page(bc.offset, bottom_of(bc))) s.page.barcodes.push_back(std::move(bc));
    };

    auto place_qr = [&](PrintedQr q) {
        if (s.page_mode) {
            q.x = s.pm_x;
            q.y = s.pm_y;
            s.pm_x += q.size;
            if (s.area.qrcodes.size() < kMaxMarksPerPage) s.area.qrcodes.push_back(std::move(q));
            return;
        }
        print_line(false);
        if (s.align == 1) q.x = std::max(0, (kPaperWidth - q.size) / 2);
        if (s.align == 2) q.x = std::max(0, kPaperWidth - q.size);
        q.y = s.paper_y;
        s.paper_y = clamp_y(s.paper_y + q.size);
        if (room_on_page(q.offset, bottom_of(q))) s.page.qrcodes.push_back(std::move(q));
    };

    // Dots from a position parameter in motion units.
    auto h_dots = [&](int v) { return v * kDotsPerInch / std::max(1, s.h_unit); };
    auto v_dots = [&](int v) { return v * kDotsPerInch / std::max(1, s.v_unit); };

    // A command needs n bytes: returns true when they are here. When they are not, the
    // caller returns `short_result`: 0 to wait for more, or (at the end of the stream) the
    // rest of the bytes, reported as truncated.
    std::size_t short_result = 0;
    auto have = [&](std::size_t n, const char *name) {
        if (avail >= n) return true;
        if (at_end) {
            diag(off, std::string("truncated command ") + name + " at the end of the stream");
            short_result = avail;
        } else {
            short_result = 0;
        }
        return false;
    };
    // Interprets an ESC/GS parameter that ESC/POS gives both as a number and as its digit.
    auto digit_param = [](std::uint8_t v) { return v >= '0' && v <= '9' ? v - '0' : v; };

    const std::uint8_t c = b[0];

    // Text.
    if (c >= 0x20 && c <= 0x7E) {
        put_char(b, 1, off);
        return 1;
    }
    if (c >= 0x81 && c <= 0xFE) {
        if (avail < 2) {
            if (!at_end) return 0;
            diag(off, "truncated Big5 character at the end of the stream");
            return 1;
        }
        if (!big5_trail(b[1])) {
            diag(off, "byte " + hex2(c) + " " + hex2(b[1]) + " is not a Big5 character");
            return 1;
        }
        put_char(b, 2, off);
        return 2;
    }

    if (c != kESC && c != kGS) close_run();

    switch (c) {
        case kLF:
            if (s.page_mode) {
                close_run();
                s.pm_x = 0;
                s.pm_y = clamp_y(std::max(s.pm_y, s.pm_line_h) + kLineSpacing);
                s.pm_line_h = 0;
            } else {
                print_line(true);
            }
            return 1;
        case kCR:
            if (s.page_mode) {
                s.pm_x = 0;
            } else {
                print_line(false);
            }
            return 1;
        case kFF:
            if (s.page_mode) {
                print_area(off);
            } else {
                // Standard mode: print what is on the line; there is no label to feed to.
                if (!s.line.empty() || s.run_open) print_line(true);
            }
            return 1;
        case kESC:
        case kGS:
            break;
        default:
            diag(off, "unknown control byte " + hex2(c));
            return 1;
    }

    if (!have(2, c == kESC ? "ESC" : "GS")) return short_result;
    const std::uint8_t cmd = b[1];
    close_run();

    if (c == kESC) {
        switch (cmd) {
            case '@':  // initialise: drops what is not printed yet
                if (!s.line.empty() || mark_count(s.area) != 0) {
                    diag(off, "ESC @ discards content that was not printed");
                }
                s.reset_settings();
                return 2;
            case 'E':
                if (!have(3, "ESC E")) return short_result;
                s.bold = (b[2] & 1) != 0;
                return 3;
            case 'L':
                if (!s.page_mode) {
                    print_line(false);
                    s.page_mode = true;
                    s.area = PrintedPage();
                    s.pm_x = s.pm_y = 0;
                    s.pm_line_h = 0;
                }
                return 2;
            case 'W': {
                if (!have(10, "ESC W")) return short_result;
                auto u16 = [&](int i) { return b[i] | (b[i + 1] << 8); };
                int w = h_dots(u16(6)), h = v_dots(u16(8));
                if (w == 0 || h == 0) {
                    diag(off, "ESC W with an empty print area ignored");
                    return 10;
                }
                // The area cannot be wider than the paper nor longer than a page.
                s.area_x = std::min(h_dots(u16(2)), kPaperWidth - 1);
                s.area_y = clamp_y(v_dots(u16(4)));
                s.area_w = std::min(w, kPaperWidth - s.area_x);
                s.area_h = clamp_y(h);
                return 10;
            }
            case 'T': {
                if (!have(3, "ESC T")) return short_result;
                int d = digit_param(b[2]);
                if (d > 3) {
                    diag(off, "ESC T direction " + std::to_string(b[2]) + " out of range");
                } else {
                    s.direction = d;
                    if (d != 0) {
                        diag(off, "page-mode print direction " + std::to_string(d) +
                                      " is drawn left to right");
                    }
                }
                return 3;
            }
            case '$': {
                if (!have(4, "ESC $")) return short_result;
                int x = h_dots(b[2] | (b[3] << 8));
                // A position beyond the line is ignored, as the printer does.
                if (x >= (s.page_mode ? s.area_w : kPaperWidth)) return 4;
                if (s.page_mode) {
                    s.pm_x = x;
                } else if (s.line.empty()) {
                    s.line_x = x;
                } else {
                    s.line_x = std::max(s.line_x, x);
                }
                return 4;
            }
            case 'a': {
                if (!have(3, "ESC a")) return short_result;
                int a = digit_param(b[2]);
                if (a > 2) {
                    diag(off, "ESC a alignment " + std::to_string(b[2]) + " out of range");
                } else {
                    s.align = a;
                }
                return 3;
            }
            case 'i':
            case 'm': {
                // The kiosk sends one 00 byte after each cut command; it belongs to it.
                if (avail < 3 && !at_end) return 0;
                std::size_t n = (avail >= 3 && b[2] == 0) ? 3 : 2;
                if (s.page_mode) {
                    diag(off, "paper cut in page mode ignored");
                    return n;
                }
                print_line(false);
                ++cuts_;
                end_page(true, off);
                return n;
            }
            default:
                diag(off, "unknown command ESC " + hex2(cmd));
                return 2;
        }
    }

    // GS commands.
    switch (cmd) {
        case '!': {
            if (!have(3, "GS !")) return short_result;
            s.wm = ((b[2] >> 4) & 7) + 1;
            s.hm = (b[2] & 7) + 1;
            return 3;
        }
        case 'P': {
            if (!have(4, "GS P")) return short_result;
            s.h_unit = b[2] != 0 ? b[2] : kDotsPerInch;
            s.v_unit = b[3] != 0 ? b[3] : kDotsPerInch;
            return 4;
        }
        case '$': {
            if (!have(4, "GS $")) return short_result;
            // Vertical position: page mode only, a standard-mode printer ignores it.
            if (s.page_mode) s.pm_y = clamp_y(v_dots(b[2] | (b[3] << 8)));
            return 4;
        }
        case 'H': {
            if (!have(3, "GS H")) return short_result;
            int h = digit_param(b[2]);
            if (h > 3) {
                diag(off, "GS H position " + std::to_string(b[2]) + " out of range");
            } else {
                s.hri = h;
            }
            return 3;
        }
        case 'h': {
            if (!have(3, "GS h")) return short_result;
            if (b[2] == 0) {
                diag(off, "GS h height 0 ignored");
            } else {
                s.bar_height = b[2];
            }
            return 3;
        }
        case 'w': {
            if (!have(3, "GS w")) return short_result;
            if (b[2] < 1 || b[2] > 6) {
                diag(off, "GS w module width " + std::to_string(b[2]) + " out of range");
            } else {
                s.bar_module = b[2];
            }
            return 3;
        }
        case 'k':
            break;
        case '(':
            break;
        default:
            diag(off, "unknown command GS " + hex2(cmd));
            return 2;
    }

    if (cmd == 'k') {
        if (!have(3, "GS k")) return short_result;
        const int m = b[2];
        std::string data;
        std::size_t used = 0;
        int symbology = m;
        if (m <= 6) {
            // Data ends with a NUL byte.
            const std::size_t limit = std::min(avail, 3 + kMaxBarcodeData + 1);
            const void *nul = std::memchr(b + 3, 0, limit - 3);
            if (nul == nullptr) {
                if (limit == 3 + kMaxBarcodeData + 1) {
                    diag(off, "GS k bar code data not ended within 255 bytes");
                    return 3;
                }
                if (!at_end) return 0;
                diag(off, "truncated command GS k at the end of the stream");
                return avail;
            }
            std::size_t n = static_cast<const std::uint8_t *>(nul) - (b + 3);
            data.assign(reinterpret_cast<const char *>(b + 3), n);
            used = 3 + n + 1;
        } else if (m >= 65 && m <= 73) {
            if (!have(4, "GS k")) return short_result;
            std::size_t n = b[3];
            if (!have(4 + n, "GS k")) return short_result;
            data.assign(reinterpret_cast<const char *>(b + 4), n);
            used = 4 + n;
            symbology = m - 65;
        } else {
            diag(off, "GS k bar code system " + std::to_string(m) + " unknown");
            return 3;
        }
        PrintedBarcode bc;
        bc.offset = off;
        bc.symbology = symbology;
        bc.module = s.bar_module;
        bc.height = s.bar_height;
        bc.hri = s.hri;
        bc.data = data;
        if (symbology != 4) {
            diag(off, "bar code system " + std::to_string(m) + " kept but not drawn");
        } else {
            // The printer supplies the start and stop characters; data that already
            // carries them is taken as it is.
            std::string core = data;
            if (core.size() >= 2 && core.front() == '*' && core.back() == '*') {
                core = core.substr(1, core.size() - 2);
            }
            bool valid = !core.empty();
            for (char ch : core) {
                if (ch == '*' || code39_pattern(ch) == nullptr) valid = false;
            }
            if (!valid) {
                diag(off, "CODE39 data \"" + data.substr(0, 40) + "\" cannot be encoded");
            } else {
                bc.data = core;
                bc.width = code39_width(core.size() + 2, bc.module);
            }
        }
        place_barcode(std::move(bc));
        return used;
    }

    // GS ( k pL pH cn fn [parameters]: 2D symbols.
    if (!have(3, "GS (")) return short_result;
    if (b[2] != 'k') {
        diag(off, "unknown command GS ( " + hex2(b[2]));
        return 3;
    }
    if (!have(5, "GS ( k")) return short_result;
    const std::size_t p = b[3] | (b[4] << 8);
    if (!have(5 + p, "GS ( k")) return short_result;
    const std::size_t used = 5 + p;
    if (p < 2) {
        diag(off, "GS ( k with a parameter length below 2");
        return used;
    }
    const std::uint8_t cn = b[5], fn = b[6];
    if (cn != 49) {
        diag(off, "GS ( k symbol type " + std::to_string(cn) + " function " + std::to_string(fn) +
                      " not supported");
        return used;
    }
    auto arg = [&](std::size_t i) -> int { return 7 + i < 5 + p ? b[7 + i] : -1; };
    switch (fn) {
        case 65: {  // model
            int n1 = arg(0);
            if (n1 < 49 || n1 > 51) {
                diag(off, "QR model " + std::to_string(n1) + " out of range");
            } else {
                s.qr_model = n1 == 49 ? 1 : 2;
                if (n1 != 50) diag(off, "QR model " + std::to_string(n1) + " drawn as model 2");
            }
            return used;
        }
        case 67: {  // module size
            int n = arg(0);
            if (n < 1 || n > 16) {
                diag(off, "QR module size " + std::to_string(n) + " out of range");
            } else {
                s.qr_module = n;
            }
            return used;
        }
        case 69: {  // error correction level
            int n = arg(0);
            if (n < 48 || n > 51) {
                diag(off, "QR error correction level " + std::to_string(n) + " out of range");
            } else {
                s.qr_ecc = "LMQH"[n - 48];
            }
            return used;
        }
        case 80: {  // store the symbol data
            if (p < 3) {
                diag(off, "QR store without data");
                return used;
            }
            s.qr_data.assign(reinterpret_cast<const char *>(b + 8), p - 3);
            s.qr_stored = true;
            return used;
        }
        case 81: {  // print the stored symbol
            if (!s.qr_stored || s.qr_data.empty()) {
                diag(off, "QR print with no data stored");
                return used;
            }
            PrintedQr q;
            q.offset = off;
            q.model = s.qr_model;
            q.module = s.qr_module;
            q.ecc = s.qr_ecc;
            q.data = s.qr_data;
            int modules = qr_modules(q.data, q.ecc);
            if (modules == 0) {
                diag(off, "QR data of " + std::to_string(q.data.size()) +
                              " bytes cannot be encoded at level " + std::string(1, q.ecc));
            }
            q.size = modules * q.module;
            place_qr(std::move(q));
            return used;
        }
        case 82:  // size request: nothing is sent back on this line
            return used;
        default:
            diag(off, "QR function " + std::to_string(fn) + " not supported");
            return used;
    }
}

void PrinterEmulator::end_page(bool cut, std::size_t offset) {
    State &s = *st_;
    s.page.cut = cut;
    s.page.height = std::min(std::max(s.paper_y, page_extent(s.page)), kMaxPageHeight);
    if (!blank(s.page)) {
        if (pages_.size() < kMaxPages) {
            pages_.push_back(std::move(s.page));
        } else if (!s.pages_full_reported) {
            s.pages_full_reported = true;
            diag(offset, "too many pages: further pages are dropped");
        }
    }
    s.page = PrintedPage();
    s.page.width = kPaperWidth;
    s.paper_y = 0;
    s.page_full_reported = false;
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
    State &s = *st_;
    if (s.page_mode && (mark_count(s.area) != 0 || s.run_open)) {
        diag(base_offset_, "page-mode content without FF at the end of the stream (not printed)");
        s.page_mode = false;
        s.run_open = false;
        s.run_bytes.clear();
        s.area = PrintedPage();
    }
    // A zero-length feed flushes the open run and the line through the same path as CR.
    std::uint8_t cr = kCR;
    pending_.push_back(cr);
    step(0, true);
    pending_.clear();
    end_page(false, base_offset_);
}

// ---------------------------------------------------------------------------------------
// The printer as a device on a pseudo-terminal.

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
