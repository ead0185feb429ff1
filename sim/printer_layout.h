// Where the emulated printer puts things on the paper: the printer's geometry, the
// character and print-area settings, the standard-mode line being filled, the page-mode
// area being collected, the open text run, and the paper in progress. The command
// interpreter (printer_emulator.cpp, printer_commands.cpp, printer_symbols.cpp) decides
// what a command means; this class decides where its marks land. Internal to velto_sim.
#ifndef VELTO_SIM_PRINTER_LAYOUT_H
#define VELTO_SIM_PRINTER_LAYOUT_H

#include <iconv.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velto_sim/printer_emulator.h"

namespace velto_sim {

// Geometry of a 203-dpi line thermal printer: single-byte characters in cells of 12 x 24
// dots (Font A) or 9 x 17 (Font B), Big5 characters in 24 x 24 in either font, all scaled
// by GS !; 30 dots of line spacing.
constexpr int kCellWidth = 12;  // Font A, single-byte character
constexpr int kCellHeight = 24;
constexpr int kFontBWidth = 9;
constexpr int kFontBHeight = 17;
constexpr int kBig5Width = 2 * kCellWidth;
constexpr int kLineSpacing = 30;  // default line spacing in dots
constexpr int kDotsPerInch = 203;
// Default page-mode print area: the whole printable width, 1662 dots (about 208 mm) high.
constexpr int kDefaultAreaHeight = 1662;
// Dots the HRI text below a bar code takes.
constexpr int kHriBelow = 26;

// Vertical positions stay within reach of the page limit (content past it is dropped
// anyway), so no count of feeds can overflow them.
inline int clamp_y(int y) {
    return std::min(y, PrinterEmulator::kMaxPageHeight + 1);
}

// Two uppercase hexadecimal digits of a byte, for diagnostics.
std::string hex2(unsigned v);

// Bottom edge of a mark, for the extent of an area or a page.
int bottom_of(const PrintedText &t);
int bottom_of(const PrintedBarcode &b);
int bottom_of(const PrintedQr &q);
// Lowest bottom edge of anything on the page.
int page_extent(const PrintedPage &p);
std::size_t mark_count(const PrintedPage &p);
// True when nothing but spaces was printed on the page.
bool blank(const PrintedPage &p);

// Where diagnostics go: the stream offset they are about and their text.
using DiagnosticSink = std::function<void(std::size_t, const std::string &)>;

// Character settings (ESC E, GS !, ESC a, ESC -, ESC M, ESC !, GS B, ESC t, FS & / FS .).
struct TextStyle {
    bool bold = false;
    int wm = 1, hm = 1;    // width and height multipliers
    int align = 0;         // 0 left, 1 centre, 2 right (standard mode)
    int underline = 0;     // dots
    bool font_b = false;   // Font B for single-byte characters
    bool reverse = false;  // white on black
    bool kanji = true;     // bytes 81..FE start Big5 characters
    int code_table = 0;    // single-byte characters from 80 up, outside Kanji mode
};

// Code tables (ESC t n) whose characters the page model decodes, by the converter that
// knows them.
struct CodeTable {
    int n;
    const char *charset;
};
constexpr CodeTable kCodeTables[] = {{0, "CP437"},  {2, "CP850"},  {3, "CP860"},
                                     {4, "CP863"},  {5, "CP865"},  {16, "CP1252"},
                                     {17, "CP866"}, {18, "CP852"}, {19, "CP858"}};
constexpr std::size_t kCodeTableCount = sizeof kCodeTables / sizeof kCodeTables[0];

// The page-mode print area (ESC W), in dots.
struct PrintArea {
    int x = 0, y = 0;
    int w = PrinterEmulator::kPaperWidth;
    int h = kDefaultAreaHeight;
};

class PrinterLayout {
  public:
    explicit PrinterLayout(DiagnosticSink diag);
    ~PrinterLayout();
    PrinterLayout(const PrinterLayout &) = delete;
    PrinterLayout &operator=(const PrinterLayout &) = delete;

    // Settings the commands change directly (ESC @ restores them).
    TextStyle style;
    int h_unit = kDotsPerInch, v_unit = kDotsPerInch;  // GS P motion units
    PrintArea area;
    int direction = 0;  // ESC T: kept, drawn left to right

    // ESC @: settings back to their defaults; the line and page-mode content not yet
    // printed are dropped. The paper in progress stays.
    void reset();
    // True when a line or a page-mode area holds marks that were not printed yet.
    bool holds_unprinted() const { return !line_.empty() || mark_count(marks_) != 0; }
    bool page_mode() const { return page_mode_; }

    // Dots from a position parameter in motion units.
    int h_dots(int v) const { return v * kDotsPerInch / std::max(1, h_unit); }
    int v_dots(int v) const { return v * kDotsPerInch / std::max(1, v_unit); }

    // Text: a character (1 byte, or 2 of Big5) goes into the open run, starting one when
    // needed and wrapping at the end of the line. close_run decodes and files the run.
    // A run keeps the style it was opened with: every command closes the run first.
    void put_char(const std::uint8_t *bytes, std::size_t n, std::size_t at);
    void close_run();

    // LF, CR and FF.
    void line_feed();
    void carriage_return();
    void form_feed(std::size_t at);
    // Prints the standard-mode line at the paper position; feeds when asked.
    void print_line(bool feed);
    // Prints the standard-mode line and feeds the paper `dots` below it (a cut's feed).
    void feed_paper(int dots);

    // ESC $: the horizontal print position in dots. A position beyond the line is
    // ignored, as the printer does (false).
    bool set_x(int x);
    // GS $: the vertical print position in dots; page mode only, a standard-mode printer
    // ignores it.
    void set_page_y(int y);

    // ESC L: starts collecting a page-mode area (the standard-mode line is printed first).
    void enter_page_mode();
    // At the end of the stream: drops a page-mode area that never got its FF; true when
    // it held anything.
    bool drop_unprinted_area();

    // A bar code or QR code at the print position (page mode) or on its own line.
    void place_barcode(PrintedBarcode bc);
    void place_qr(PrintedQr q);

    // Ends the paper in progress and starts fresh paper.
    PrintedPage take_page(bool cut, bool partial);

  private:
    // Places a mark on the paper in progress, within the model's bounds.
    bool room_on_page(std::size_t at, int bottom);
    // Prints the page-mode area onto the paper and returns to standard mode.
    void print_area(std::size_t at);
    // A bar code or QR code `width` dots wide: at the print position (its top at page_y)
    // in page mode, else on a line of its own.
    template <typename Mark>
    void place_symbol(Mark m, int width, int page_y, std::vector<Mark> PrintedPage::*list);
    // Next page-mode line.
    void page_mode_newline();
    std::string decode_big5(const std::string &raw, std::size_t offset);
    // Single-byte text in code table `table`.
    std::string decode_table(const std::string &raw, int table, std::size_t offset);
    // One character through a converter; false when it has no Unicode equivalent.
    static bool convert(iconv_t cd, const char *in, std::size_t n, std::string *out);

    DiagnosticSink diag_;
    iconv_t cd_;
    iconv_t table_cd_[kCodeTableCount];  // opened when a table is first printed in

    // Page mode: marks collected in area coordinates until FF prints them.
    bool page_mode_ = false;
    PrintedPage marks_;
    int pm_x_ = 0, pm_y_ = 0;
    int pm_line_h_ = 0;  // tallest cell on the page-mode line being filled

    // Standard mode: the line being filled, x relative to the line start.
    std::vector<PrintedText> line_;
    int line_x_ = 0;
    int last_line_h_ = 0;  // height of a line printed by CR and not yet fed

    // The open text run: raw bytes in the printer's code page, decoded when it closes.
    bool run_open_ = false;
    PrintedText run_;
    std::string run_bytes_;

    // The paper in progress.
    PrintedPage page_;
    int paper_y_ = 0;
    bool page_full_reported_ = false;
};

}  // namespace velto_sim

#endif
