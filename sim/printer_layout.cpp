// Placement of the emulated printer's marks on the paper. See printer_layout.h.
//
// In page mode characters stand on the print position (its y is the bottom of the
// cells), a bar code's bars end on it, and a QR code hangs from it.
#include "printer_layout.h"

#include <cstdio>
#include <utility>

namespace velto_sim {

namespace {

// iconv_open returns (iconv_t)-1 when it cannot open a converter, so this sentinel marks a
// converter that failed to open, as distinct from a null table entry, which has not been tried
// yet.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
// Drawn for a character that does not decode.
constexpr const char *kWhiteSquare = "\xE2\x96\xA1";

// Lowest bottom edge among marks of one kind; an empty list gives 0, so a page with no marks has
// extent 0.
template <typename T>
int extent(const std::vector<T> &v) {
    int e = 0;
    for (const auto &m : v) e = std::max(e, bottom_of(m));
    return e;
}

// x of a mark `width` dots wide on the paper line at an ESC a alignment.
int aligned_x(int align, int width, int x) {
    // Centring splits the spare width evenly, and right alignment puts the mark flush with the
    // paper's right edge; a mark wider than the paper is held at x 0 instead of going negative.
    // Any align other than 1 or 2 keeps the given x.
    if (align == 1) return std::max(0, (PrinterEmulator::kPaperWidth - width) / 2);
    if (align == 2) return std::max(0, PrinterEmulator::kPaperWidth - width);
    return x;
}

}  // namespace

// Masking to the low byte keeps the output to exactly two digits, which fits the buffer with room
// to spare.
std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
    return buf;
}

int bottom_of(const PrintedText &t) {
    return t.baseline;
}
int bottom_of(const PrintedBarcode &b) {
    // HRI text below the bars (bit value 2 of hri) counts toward the bottom: y 100, height 50 and
    // hri 2 give 100 + 50 + 26 = 176.
    return b.y + b.height + ((b.hri & 2) ? kHriBelow : 0);
}
int bottom_of(const PrintedQr &q) {
    return q.y + q.size;
}

int page_extent(const PrintedPage &p) {
    return std::max({extent(p.texts), extent(p.barcodes), extent(p.qrcodes)});
}

std::size_t mark_count(const PrintedPage &p) {
    return p.texts.size() + p.barcodes.size() + p.qrcodes.size();
}

// Any bar code or QR code makes the page non-blank; text that is empty or holds only spaces does
// not.
bool blank(const PrintedPage &p) {
    if (!p.barcodes.empty() || !p.qrcodes.empty()) return false;
    for (const auto &t : p.texts) {
        if (t.text.find_first_not_of(' ') != std::string::npos) return false;
    }
    return true;
}

PrinterLayout::PrinterLayout(DiagnosticSink diag)
    : diag_(std::move(diag)), cd_(iconv_open("UTF-8", "BIG5")), table_cd_() {
    page_.width = PrinterEmulator::kPaperWidth;
}

// Closes only converters that were really opened: null entries were never tried, and kNoConverter
// entries failed to open.
PrinterLayout::~PrinterLayout() {
    if (cd_ != kNoConverter) iconv_close(cd_);
    for (iconv_t cd : table_cd_) {
        if (cd != nullptr && cd != kNoConverter) iconv_close(cd);
    }
}

// The paper in progress (page_, paper_y_, the page-full flag) and the converters are not touched;
// an open run is discarded without being decoded.
void PrinterLayout::reset() {
    style = TextStyle();
    h_unit = v_unit = kDotsPerInch;
    area = PrintArea();
    direction = 0;
    page_mode_ = false;
    marks_ = PrintedPage();
    pm_x_ = pm_y_ = 0;
    pm_line_h_ = 0;
    line_.clear();
    line_x_ = 0;
    last_line_h_ = 0;
    run_open_ = false;
    run_bytes_.clear();
}

// The mark count is taken over page_ before the new mark is added, and the bottom may reach
// kMaxPageHeight exactly. The diagnostic is sent at most once per paper, because take_page clears
// the flag.
bool PrinterLayout::room_on_page(std::size_t at, int bottom) {
    if (mark_count(page_) < PrinterEmulator::kMaxMarksPerPage &&
        bottom <= PrinterEmulator::kMaxPageHeight) {
        return true;
    }
    if (!page_full_reported_) {
        page_full_reported_ = true;
        diag_(at, "page full: further content on this page is dropped");
    }
    return false;
}

// Succeeds only when iconv consumes all n input bytes. Output is appended only on success, so on
// failure the caller adds its own replacement.
bool PrinterLayout::convert(iconv_t cd, const char *in, std::size_t n, std::string *out) {
    if (cd == nullptr || cd == kNoConverter) return false;
    char buf[8] = {};  // one character: at most 4 bytes of UTF-8
    char *ip = const_cast<char *>(in), *op = buf;
    std::size_t il = n, ol = sizeof buf;
    bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1) && il == 0;
    // Resets the converter's shift state, so a failed or stateful conversion cannot affect the
    // next character.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (ok) out->append(buf, sizeof buf - ol);
    return ok;
}

// Two-byte Big5 characters were validated when they were taken in; one without a Unicode
// equivalent is drawn as a white square and reported.
std::string PrinterLayout::decode_big5(const std::string &raw, std::size_t offset) {
    // Bytes below 0x80 are copied as ASCII; any other byte starts a pair that is converted as one
    // Big5 character. For example, 'A' followed by two Big5 bytes gives 'A' plus one converted
    // character.
    std::string utf8;
    std::size_t i = 0;
    while (i < raw.size()) {
        auto c = static_cast<std::uint8_t>(raw[i]);
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
            ++i;
            continue;
        }
        if (!convert(cd_, raw.data() + i, 2, &utf8)) {
            diag_(offset + i, "Big5 character " + hex2(c) + " " +
                                  hex2(static_cast<std::uint8_t>(raw[i + 1])) +
                                  " has no Unicode equivalent");
            utf8 += kWhiteSquare;
        }
        i += 2;
    }
    return utf8;
}

// Characters from 80 up through the table's converter; one the table does not define, or
// of a table the model does not know, is drawn as a white square and reported.
std::string PrinterLayout::decode_table(const std::string &raw, int table, std::size_t offset) {
    // A linear search for the table number; t == kCodeTableCount means the table is not modelled.
    // In that case cd stays kNoConverter, and every byte from 0x80 up fails.
    std::size_t t = 0;
    while (t < kCodeTableCount && kCodeTables[t].n != table) ++t;
    iconv_t cd = kNoConverter;
    if (t < kCodeTableCount) {
        // The converter is opened on first use. If opening fails, the entry stores kNoConverter
        // and is not retried on later runs.
        if (table_cd_[t] == nullptr) table_cd_[t] = iconv_open("UTF-8", kCodeTables[t].charset);
        cd = table_cd_[t];
    }
    std::string utf8;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto c = static_cast<std::uint8_t>(raw[i]);
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (!convert(cd, raw.data() + i, 1, &utf8)) {
            diag_(offset + i, "character " + hex2(c) + " of code table " + std::to_string(table) +
                                  (t < kCodeTableCount ? " has no Unicode equivalent"
                                                       : " not known (the table is not modelled)"));
            utf8 += kWhiteSquare;
        }
    }
    return utf8;
}

// Decodes the run with the Kanji flag and code table it was opened with. In page mode the run goes
// into marks_, where a run past the mark limit is dropped without a diagnostic; in standard mode
// it goes into line_.
void PrinterLayout::close_run() {
    if (!run_open_) return;
    run_open_ = false;
    run_.text = run_.kanji ? decode_big5(run_bytes_, run_.offset)
                           : decode_table(run_bytes_, run_.code_table, run_.offset);
    run_bytes_.clear();
    if (page_mode_) {
        if (marks_.texts.size() < PrinterEmulator::kMaxMarksPerPage) marks_.texts.push_back(run_);
    } else {
        line_.push_back(run_);
    }
}

// h is the tallest run on the line and width is the right edge of the rightmost run. The whole
// line moves as a block by the alignment shift, and every run gets the same bottom, paper_y_ + h:
// runs 24 and 48 dots high at paper_y_ 100 both stand on 148.
void PrinterLayout::print_line(bool feed) {
    close_run();
    int h = 0;
    int width = 0;
    for (const auto &t : line_) {
        h = std::max(h, t.height);
        width = std::max(width, t.x + t.width);
    }
    if (!line_.empty()) {
        const int shift = aligned_x(style.align, width, 0);
        for (auto t : line_) {
            t.x += shift;
            t.baseline = paper_y_ + h;
            if (room_on_page(t.offset, t.baseline)) page_.texts.push_back(std::move(t));
        }
    }
    line_.clear();
    line_x_ = 0;
    // A feed advances by at least kLineSpacing, or by a taller line, including one printed earlier
    // by CR. For example, CR prints a 48-dot line and a later LF finds an empty line: h is 0 and
    // last_line_h_ is 48, so the paper advances 48.
    if (feed) {
        int line_h = std::max(h, last_line_h_);
        paper_y_ = clamp_y(paper_y_ + std::max(kLineSpacing, line_h));
        last_line_h_ = 0;
    } else {
        last_line_h_ = std::max(last_line_h_, h);
    }
}

// The next line starts below both the print position and the tallest cell. With 24-dot characters
// at pm_y_ 0, pm_line_h_ is 24, so pm_y_ becomes 54.
void PrinterLayout::page_mode_newline() {
    close_run();
    pm_x_ = 0;
    pm_y_ = clamp_y(std::max(pm_y_, pm_line_h_) + kLineSpacing);
    pm_line_h_ = 0;
}

void PrinterLayout::put_char(const std::uint8_t *bytes, std::size_t n, std::size_t at) {
    const bool small = n == 1 && style.font_b;
    // Width is kBig5Width for two bytes, kFontBWidth for a single Font B byte, and kCellWidth
    // otherwise, scaled by wm: Font A at wm 2 is 24 dots.
    const int w = (n == 2 ? kBig5Width : small ? kFontBWidth : kCellWidth) * style.wm;
    const int h = (small ? kFontBHeight : kCellHeight) * style.hm;
    // A character that does not fit the line any more goes to the next one, as the
    // printer wraps: the line width bounds every run and line.
    if (page_mode_ && pm_x_ > 0 && pm_x_ + w > area.w) {
        page_mode_newline();
    } else if (!page_mode_ && line_x_ > 0 && line_x_ + w > PrinterEmulator::kPaperWidth) {
        print_line(true);
    }
    // A new run copies the current style. Its standard-mode baseline is set later, by print_line.
    if (!run_open_) {
        run_open_ = true;
        run_ = PrintedText();
        run_.offset = at;
        run_.width_mult = style.wm;
        run_.height_mult = style.hm;
        run_.height = 0;
        run_.bold = style.bold;
        run_.underline = style.underline;
        run_.font = style.font_b ? 'B' : 'A';
        run_.reverse = style.reverse;
        run_.kanji = style.kanji;
        run_.code_table = style.code_table;
        if (page_mode_) {
            run_.x = pm_x_;
            run_.baseline = pm_y_;
        } else {
            run_.x = line_x_;
        }
    }
    run_bytes_.append(reinterpret_cast<const char *>(bytes), n);
    run_.width += w;
    run_.height = std::max(run_.height, h);
    if (page_mode_) {
        // Characters stand on the print position, but never above the area's top.
        run_.baseline = std::max(run_.baseline, h);
        pm_x_ += w;
        pm_line_h_ = std::max(pm_line_h_, h);
    } else {
        line_x_ += w;
    }
}

void PrinterLayout::line_feed() {
    if (page_mode_) {
        page_mode_newline();
    } else {
        print_line(true);
    }
}

// In standard mode the line is printed without a feed, so text after CR is drawn on the same paper
// line.
void PrinterLayout::carriage_return() {
    if (page_mode_) {
        pm_x_ = 0;
    } else {
        print_line(false);
    }
}

// In standard mode the line is printed only when something is pending, so an FF on an empty line
// does not feed the paper.
void PrinterLayout::form_feed(std::size_t at) {
    if (page_mode_) {
        print_area(at);
    } else if (!line_.empty() || run_open_) {
        // Standard mode: print what is on the line; there is no label to feed to.
        print_line(true);
    }
}

// In standard mode with runs already on the line, x only moves right; a smaller value leaves
// line_x_ where it is.
bool PrinterLayout::set_x(int x) {
    if (x >= (page_mode_ ? area.w : PrinterEmulator::kPaperWidth)) return false;
    if (page_mode_) {
        pm_x_ = x;
    } else if (line_.empty()) {
        line_x_ = x;
    } else {
        line_x_ = std::max(line_x_, x);
    }
    return true;
}

void PrinterLayout::set_page_y(int y) {
    if (page_mode_) pm_y_ = clamp_y(y);
}

// A second ESC L is ignored, so the content already collected stays; the pending line is printed
// without a feed.
void PrinterLayout::enter_page_mode() {
    if (page_mode_) return;
    print_line(false);
    page_mode_ = true;
    marks_ = PrintedPage();
    pm_x_ = pm_y_ = 0;
    pm_line_h_ = 0;
}

// Returns false outside page mode or when nothing was collected; an open run is discarded without
// being decoded.
bool PrinterLayout::drop_unprinted_area() {
    if (!page_mode_ || (mark_count(marks_) == 0 && !run_open_)) return false;
    page_mode_ = false;
    run_open_ = false;
    run_bytes_.clear();
    marks_ = PrintedPage();
    return true;
}

// Marks in area coordinates are moved onto the paper by area.x and paper_y_ + area.y. Content
// below area.h is still placed, but it is reported.
void PrinterLayout::print_area(std::size_t at) {
    close_run();
    int content = page_extent(marks_);
    if (content > area.h) {
        diag_(at, "page content reaches dot " + std::to_string(content) +
                      ", below the print area height " + std::to_string(area.h) +
                      " (a printer would leave it out; shown in full)");
    }
    int top = paper_y_ + area.y;
    for (auto t : marks_.texts) {
        t.x += area.x;
        t.baseline += top;
        if (room_on_page(t.offset, t.baseline)) page_.texts.push_back(std::move(t));
    }
    for (auto bc : marks_.barcodes) {
        bc.x += area.x;
        bc.y += top;
        if (room_on_page(bc.offset, bottom_of(bc))) page_.barcodes.push_back(std::move(bc));
    }
    for (auto q : marks_.qrcodes) {
        q.x += area.x;
        q.y += top;
        if (room_on_page(q.offset, bottom_of(q))) page_.qrcodes.push_back(std::move(q));
    }
    // The paper advances by at least the area height: area.y 0, area.h 1662 and content 300 at
    // paper_y_ 100 give 1762.
    paper_y_ = clamp_y(top + std::max(area.h, content));
    marks_ = PrintedPage();
    page_mode_ = false;
    pm_x_ = pm_y_ = 0;
    // FF gives the print area back its default; the direction stays.
    area = PrintArea();
}

// In page mode the symbol is placed at pm_x_, x advances by its width, and a mark past the limit
// is dropped without a diagnostic. In standard mode the pending line is printed first; the paper
// then advances to the symbol's bottom, HRI included, even when room_on_page drops the mark.
template <typename Mark>
void PrinterLayout::place_symbol(Mark m, int width, int page_y,
                                 std::vector<Mark> PrintedPage::*list) {
    if (page_mode_) {
        m.x = pm_x_;
        m.y = page_y;
        pm_x_ += width;
        std::vector<Mark> &marks = marks_.*list;
        if (marks.size() < PrinterEmulator::kMaxMarksPerPage) marks.push_back(std::move(m));
        return;
    }
    print_line(false);
    m.x = aligned_x(style.align, width, m.x);
    m.y = paper_y_;
    paper_y_ = clamp_y(bottom_of(m));
    if (room_on_page(m.offset, bottom_of(m))) (page_.*list).push_back(std::move(m));
}

// A bar code's bars end on the page-mode print position.
void PrinterLayout::place_barcode(PrintedBarcode bc) {
    // The top is pm_y_ minus the bar height, held at 0: pm_y_ 100 with height 162 gives 0. Width
    // is read before bc is moved.
    const int width = bc.width, page_y = std::max(0, pm_y_ - bc.height);
    place_symbol(std::move(bc), width, page_y, &PrintedPage::barcodes);
}

// A QR code hangs from the page-mode print position.
void PrinterLayout::place_qr(PrintedQr q) {
    const int width = q.size;
    place_symbol(std::move(q), width, pm_y_, &PrintedPage::qrcodes);
}

// Includes the height of a line printed by CR that has not been fed yet; a negative dots value
// counts as 0.
void PrinterLayout::feed_paper(int dots) {
    print_line(false);
    paper_y_ = clamp_y(paper_y_ + last_line_h_ + std::max(0, dots));
    last_line_h_ = 0;
}

PrintedPage PrinterLayout::take_page(bool cut, bool partial) {
    PrintedPage done = std::move(page_);
    done.cut = cut;
    done.partial_cut = cut && partial;
    // Height is the larger of the paper position and the lowest mark, capped at kMaxPageHeight; a
    // partial cut counts only together with a cut.
    done.height = std::min(std::max(paper_y_, page_extent(done)), PrinterEmulator::kMaxPageHeight);
    page_ = PrintedPage();
    page_.width = PrinterEmulator::kPaperWidth;
    paper_y_ = 0;
    page_full_reported_ = false;
    return done;
}

}  // namespace velto_sim
