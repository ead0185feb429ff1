// The kiosk's receipt printer, emulated: an ESC/POS interpreter for the commands the
// library sends, a page model of what would come out of the printer, and a renderer that
// draws each page into a PNG file. Integrators use it to look at a receipt without the
// printer on the desk; the tests use it to read the printed codes back.
//
//   PrinterEmulator emu;
//   emu.feed(bytes, n);           // any number of times, split anywhere
//   emu.finish();                 // end of the capture: incomplete commands are reported
//   for (auto &page : emu.pages()) ...
//   render_page_png(emu.pages()[0], "receipt.png");
//
// A page is one piece of paper: everything printed up to a paper cut (or to the end of
// the capture). Page-mode areas (ESC L ... FF) and standard-mode lines are stacked on it
// in the order they were printed. Coordinates are printer dots (203 per inch), y growing
// down the paper. Text that reaches the end of the paper line or of the page-mode area
// wraps to the next line, as on the printer. Content of a page-mode area that reaches
// below the area's height is kept and drawn in full, with a diagnostic (a printer may
// leave it out).
//
// Besides the kiosk's own print jobs it takes what ESC/POS encoders of other programs
// send for an 80 mm, 203 dpi printer:
//   ESC @ initialise        ESC E / ESC ! bold    GS ! / ESC ! size    ESC - underline
//   ESC M / ESC ! font A/B  GS B reverse          ESC a alignment      ESC t code table
//   FS & / FS . Kanji (Big5) mode on / off        GS V cuts, every form, with their feed
//   ESC i / ESC m cuts      ESC L, ESC W, ESC T, GS $, ESC $, GS P, FF page mode
//   GS H / GS h / GS w / GS k bar codes           GS ( k QR codes
// Text: the kiosk's printer starts in Kanji mode (at power-on and after ESC @), where a
// byte 81..FE starts a two-byte Big5 character. After FS . every byte from 80 up is one
// character of the code table ESC t selected; the page model decodes tables 0 (PC437),
// 2 (PC850), 3 (PC860), 4 (PC863), 5 (PC865), 16 (WPC1252), 17 (PC866), 18 (PC852) and
// 19 (PC858). A character of any other table is drawn as a white square and reported.
//
// Commands the emulator does not know, malformed parameters, Big5 text that does not
// decode and truncated commands are reported as diagnostics with their byte offset in
// the stream; nothing is skipped silently. The model is bounded: at most kMaxPages pages,
// kMaxMarksPerPage marks per page and kMaxDiagnostics diagnostics are kept (a last
// diagnostic says when more were dropped).
#ifndef VELTO_SIM_PRINTER_EMULATOR_H
#define VELTO_SIM_PRINTER_EMULATOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velto_sim/pty_device.h"

namespace velto_sim {

// A piece of text printed on one line in one style. `text` is UTF-8 (decoded from Big5
// in Kanji mode, else from the code table); `x` is the left edge, `baseline` the bottom
// edge of its character cells, both in dots from the page's top left. Cells: Font A
// 12 x 24 dots, Font B 9 x 17, a Big5 character 24 x 24 in either font; each times the
// width and height multipliers.
struct PrintedText {
    std::size_t offset = 0;  // stream offset of the first byte
    int x = 0;
    int baseline = 0;
    int width = 0;         // dots the run advances
    int height = 24;       // dots from the top of its tallest cell to the baseline
    int width_mult = 1;    // GS ! / ESC ! character width multiplier (1..8)
    int height_mult = 1;   // GS ! / ESC ! character height multiplier (1..8)
    bool bold = false;     // ESC E / ESC !: drawn double-struck
    int underline = 0;     // ESC - / ESC !: underline thickness in dots (0 none, 1, 2)
    char font = 'A';       // ESC M / ESC !: 'A' or 'B' (the smaller one)
    bool reverse = false;  // GS B: white on black
    bool kanji = true;     // FS & / FS .: Big5 (two cells per character) or code table
    int code_table = 0;    // ESC t in force (used when not in Kanji mode)
    std::string text;
};

// A one-dimensional bar code (GS k). Only CODE39 is drawn; other symbologies are kept
// with their data and reported.
struct PrintedBarcode {
    std::size_t offset = 0;
    int x = 0;
    int y = 0;          // top edge of the bars
    int symbology = 4;  // GS k m (form A numbering: 4 = CODE39)
    int module = 2;     // GS w: narrow element width in dots
    int height = 162;   // GS h: bar height in dots
    int hri = 0;        // GS H: 0 none, 1 above, 2 below, 3 both
    int width = 0;      // dots the symbol occupies
    std::string data;
};

// A QR code (GS ( k functions 65/67/69/80/81): the stored data and the settings in force
// when the print function came.
struct PrintedQr {
    std::size_t offset = 0;
    int x = 0;
    int y = 0;       // top edge
    int model = 2;   // 1 or 2
    int module = 3;  // module size in dots (1..16)
    char ecc = 'L';  // L, M, Q or H
    int size = 0;    // dots per side (0 when the data cannot be encoded)
    std::string data;
};

struct PrintedPage {
    int width = 0;             // paper width in dots
    int height = 0;            // dots of paper used
    bool cut = false;          // ended by a paper cut (not by the end of the stream)
    bool partial_cut = false;  // the cut left a point uncut (ESC m, GS V 1/49/66/98/104)
    std::vector<PrintedText> texts;
    std::vector<PrintedBarcode> barcodes;
    std::vector<PrintedQr> qrcodes;

    // All text on the page, runs joined in print order (handy in tests).
    std::string all_text() const;
};

struct PrinterDiagnostic {
    std::size_t offset = 0;  // stream offset of the byte the diagnostic is about
    std::string message;
};

class PrinterEmulator {
  public:
    // Paper: 80 mm roll, 576 printable dots per line.
    static constexpr int kPaperWidth = 576;
    static constexpr std::size_t kMaxPages = 64;
    static constexpr std::size_t kMaxMarksPerPage = 4096;
    static constexpr std::size_t kMaxDiagnostics = 256;
    // The tallest page the emulator keeps; content further down is dropped (reported).
    static constexpr int kMaxPageHeight = 16384;

    PrinterEmulator();
    ~PrinterEmulator();
    PrinterEmulator(const PrinterEmulator &) = delete;
    PrinterEmulator &operator=(const PrinterEmulator &) = delete;

    // Interprets more of the stream. A command cut by the end of `data` is kept and
    // completed by the next call.
    void feed(const std::uint8_t *data, std::size_t len);
    void feed(const Bytes &bytes) { feed(bytes.data(), bytes.size()); }
    // End of the stream: a command still incomplete is reported as truncated, text still
    // on the line is printed, and the page in progress is closed (if it has anything on it).
    void finish();

    // Pages completed so far (a page is complete at a cut, or at finish()). Pages with
    // nothing printed on them (paper only fed) are not listed.
    const std::vector<PrintedPage> &pages() const { return pages_; }
    const std::vector<PrinterDiagnostic> &diagnostics() const { return diagnostics_; }
    // Paper cuts seen (ESC i, ESC m, GS V), including those that ended blank paper.
    int cuts() const { return cuts_; }
    // Bytes interpreted so far.
    std::size_t consumed() const { return base_offset_; }

  private:
    struct State;
    // Interprets one command or text character at pending_[pos]; returns the number of
    // bytes it took, or 0 when more bytes are needed.
    std::size_t step(std::size_t pos, bool at_end);
    void diag(std::size_t offset, const std::string &message);
    // Ends the paper in progress (at a cut, or at the end of the stream).
    void end_page(bool cut, bool partial, std::size_t offset);

    std::vector<std::uint8_t> pending_;  // bytes not interpreted yet (an incomplete command)
    std::size_t base_offset_ = 0;        // stream offset of pending_[0]
    std::vector<PrintedPage> pages_;
    std::vector<PrinterDiagnostic> diagnostics_;
    int cuts_ = 0;
    std::unique_ptr<State> st_;
};

// Draws a page into a PNG file: text in the WenQuanYi Zen Hei font at its cell size
// (bold double-struck one pattern dot to the right, as a thermal head prints it;
// underline under the cells; reverse white on black), CODE39 bars from the symbol table,
// QR codes encoded again from their data with libqrencode at the module size and error
// correction level the printer was given. `scale` is pixels per printer dot. Returns
// false (with a reason in `error`) when the file cannot be written.
bool render_page_png(const PrintedPage &page, const std::string &path, int scale = 1,
                     std::string *error = nullptr);

// Why the printer's font cannot be used ("" when it can): the font file (WenQuanYi Zen
// Hei from fonts-wqy-zenhei, or the file VELTO_PRINT_FONT names) is missing or not a font.
// Without it render_page_png falls back to whatever fontconfig offers, which draws the
// Chinese text as empty boxes.
std::string printer_font_problem();

// The narrow/wide pattern of a CODE39 character: 9 elements, bar first, 1 = wide.
// Returns nullptr for a character CODE39 cannot carry.
const char *code39_pattern(char c);
// Width in dots of a CODE39 wide element at a GS w module width (narrow = module).
int code39_wide(int module);

// The receipt printer as a live device on a pseudo-terminal: records every byte (as
// every model does) and interprets it as it arrives, for the simulated kiosk.
//
//   PrinterSim printer;
//   printer.start();              // printer.path() goes into config.ini slot 11
//   ... the library prints ...
//   auto pages = printer.pages(); // pages cut so far
class PrinterSim : public PtyDevice {
  public:
    PrinterSim();
    ~PrinterSim() override;

    // Pages completed so far (copied under the model's lock).
    std::vector<PrintedPage> pages() const;
    std::vector<PrinterDiagnostic> diagnostics() const;
    int cuts() const;
    // Waits until at least n pages have been cut; false on time-out.
    bool wait_pages(std::size_t n, std::chrono::milliseconds timeout) const;
    // Ends the stream received so far (closes a page that was not cut) and starts a
    // fresh emulator for what follows; returns the pages of the ended stream and, when
    // asked, its diagnostics.
    std::vector<PrintedPage> flush(std::vector<PrinterDiagnostic> *diagnostics = nullptr);

  protected:
    void on_receive(const Bytes &chunk) override;

  private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::unique_ptr<PrinterEmulator> emu_;
};

}  // namespace velto_sim

#endif
