// The emulated receipt printer: command streams into the page model, reports of what it
// cannot interpret, safety on cut and malformed input, the rendered PNG read back with
// zbarimg, a receipt from a third-party ESC/POS encoder, the live model on a
// pseudo-terminal and the velto-print-render tool.
#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/printer_emulator.h"

namespace {

using velto_sim::Bytes;
using velto_sim::PrintedPage;
using velto_sim::PrinterEmulator;

// Bytes of a string literal, embedded NULs included: L("\x1bi\x00") is three bytes.
template <std::size_t N>
Bytes L(const char (&s)[N]) {
    return Bytes(s, s + N - 1);
}
// Bytes of a text.
Bytes B(const std::string &s) {
    return Bytes(s.begin(), s.end());
}
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The commands the kiosk sends, by meaning.
const Bytes kInit = L("\x1b@");
const Bytes kPageMode = L("\x1bL");
const Bytes kDpi203 = L("\x1dP\x00\xcb");
Bytes page_size(int width, int height) {
    return L("\x1bW\x00\x00\x00\x00") +
           Bytes{static_cast<std::uint8_t>(width & 0xFF), static_cast<std::uint8_t>(width >> 8),
                 static_cast<std::uint8_t>(height & 0xFF), static_cast<std::uint8_t>(height >> 8)};
}
const Bytes kDirection = L("\x1bT\x00");
Bytes at_y(int y) {
    return Bytes{0x1D, '$', static_cast<std::uint8_t>(y & 0xFF), static_cast<std::uint8_t>(y >> 8)};
}
Bytes at_x(int x) {
    return Bytes{0x1B, '$', static_cast<std::uint8_t>(x & 0xFF), static_cast<std::uint8_t>(x >> 8)};
}
const Bytes kDoubleOn = L("\x1d!\x11");
const Bytes kDoubleOff = L("\x1d!\x00");
const Bytes kBoldOn = L("\x1b\x45\x01");
const Bytes kBoldOff = L("\x1b\x45\x00");
const Bytes kFinish = L("\x0c");
const Bytes kCut = L("\x1bi\x00");
const Bytes kCut2 = L("\x1bm\x00");
const Bytes kCentre = L("\x1b\x61\x31");
const Bytes kLeft = L("\x1b\x61\x30");
Bytes code39(const std::string &data) {
    return L("\x1dH\x00\x1dh\x30\x1dw\x01\x1dk\x04") + B(data) + Bytes{0};
}
// Model 2, module 4, level M, store (the data), print.
Bytes qr(const std::string &data) {
    std::size_t p = data.size() + 3;
    return L("\x1d(k\x04\x00\x31\x41\x32\x00") + L("\x1d(k\x03\x00\x31\x43\x04") +
           L("\x1d(k\x03\x00\x31\x45\x31") + Bytes{0x1D,
                                                   '(',
                                                   'k',
                                                   static_cast<std::uint8_t>(p & 0xFF),
                                                   static_cast<std::uint8_t>(p >> 8),
                                                   0x31,
                                                   0x50,
                                                   0x30} +
           B(data) + L("\x1d(k\x03\x00\x31\x51\x30");
}

// "發票" and "總計" in Big5, and the same in UTF-8.
const std::string kBig5Invoice = "\xb5\x6f\xb2\xbc";
const std::string kUtf8Invoice = "\xe7\x99\xbc\xe7\xa5\xa8";
const std::string kBig5Total = "\xc1\x60\xad\x70";

const std::string kLeftQr =
    "SR807178641150828190900000195000001A98765432112345678QmFzZTY0QmFzZTY0QmFzZTY0";
const std::string kRightQr = "**:ParkingFee:1:425" + std::string(58, ' ');

// An e-invoice-like job: page mode, a bar code, two QR codes, then a cut.
Bytes invoice_job() {
    return kInit + kPageMode + kDpi203 + page_size(456, 700) + kDirection + at_y(50) + kDoubleOn +
           B(" " + kBig5Invoice + "\r\n") + kDoubleOff + at_y(215) + kDoubleOn + kBoldOn +
           B("SR-80717864\r\n") + kDoubleOff + kBoldOff + B(" " + kBig5Total + ": 425\r\n") +
           at_x(10) + at_y(366) + code39("11508SR807178641909") + at_x(20) + at_y(396) +
           qr(kLeftQr) + at_x(210) + at_y(396) + qr(kRightQr) + kFinish + kCut;
}

// A receipt made by the npm package esc-pos-encoder 3.0.0 for an 80 mm, 203 dpi printer
// (tests/fixtures/esc-pos-encoder: the node script that made it and its pinned
// packages): initialise, a centred bold title, an underlined line, a Font B line, a
// right-aligned amount, a CODE39 bar code, a QR code and a full cut.
Bytes encoder_receipt() {
    std::ifstream in(VELTO_ESCPOS_RECEIPT, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << "cannot read " << VELTO_ESCPOS_RECEIPT;
    return bytes;
}
const std::string kReceiptBarcode = "VELTO425";
const std::string kReceiptQr = "https://velto.example/r/000123";

PrinterEmulator &run(PrinterEmulator &emu, const Bytes &bytes) {
    emu.feed(bytes);
    emu.finish();
    return emu;
}

std::string diagnostics_text(const PrinterEmulator &emu) {
    std::string s;
    for (const auto &d : emu.diagnostics()) s += std::to_string(d.offset) + ": " + d.message + "\n";
    return s;
}

class PrinterEmulatorTest : public velto_test::DataRootTest {};

// ---------------------------------------------------------------------------------------
// Command streams into the page model.

struct ModelCase {
    const char *name;
    Bytes stream;
    std::function<void(const PrinterEmulator &)> check;
};

TEST(PrinterEmulator, CommandsBuildThePageModel) {
    const std::vector<ModelCase> cases = {
        {"page-mode text at GS $ / ESC $ positions, double size and bold",
         kInit + kPageMode + kDpi203 + page_size(456, 464) + at_y(215) + at_x(20) + kDoubleOn +
             kBoldOn + B("SR-1\r\n") + kDoubleOff + kBoldOff + B("ab\r\n") + kFinish,
         [](const PrinterEmulator &e) {
             ASSERT_EQ(e.pages().size(), 1u);
             const auto &t = e.pages()[0].texts;
             ASSERT_EQ(t.size(), 2u);
             EXPECT_EQ(t[0].text, "SR-1");
             EXPECT_EQ(t[0].x, 20);
             EXPECT_EQ(t[0].baseline, 215);
             EXPECT_EQ(t[0].width_mult, 2);
             EXPECT_EQ(t[0].height_mult, 2);
             EXPECT_TRUE(t[0].bold);
             EXPECT_EQ(t[0].width, 4 * 24);
             EXPECT_EQ(t[1].text, "ab");
             EXPECT_EQ(t[1].x, 0);           // CR LF: back to the start of the line
             EXPECT_EQ(t[1].baseline, 245);  // one line of 30 dots further down
             EXPECT_FALSE(t[1].bold);
             EXPECT_EQ(t[1].height_mult, 1);
             EXPECT_GE(e.pages()[0].height, 464);  // the whole print area comes out
         }},
        {"Big5 text decoded to UTF-8, two cells per character", B(kBig5Invoice + "A\r\n"),
         [](const PrinterEmulator &e) {
             ASSERT_EQ(e.pages().size(), 1u);
             ASSERT_EQ(e.pages()[0].texts.size(), 1u);
             EXPECT_EQ(e.pages()[0].texts[0].text, kUtf8Invoice + "A");
             EXPECT_EQ(e.pages()[0].texts[0].width, 24 + 24 + 12);
         }},
        {"standard-mode lines: centred, then left again, 30 dots apart",
         kInit + kCentre + B("ABCD\r\n") + kLeft + B("EF\r\n"),
         [](const PrinterEmulator &e) {
             ASSERT_EQ(e.pages().size(), 1u);
             const auto &t = e.pages()[0].texts;
             ASSERT_EQ(t.size(), 2u);
             EXPECT_EQ(t[0].x, (PrinterEmulator::kPaperWidth - 48) / 2);
             EXPECT_EQ(t[1].x, 0);
             EXPECT_EQ(t[1].baseline - t[0].baseline, 30);
         }},
        {"text wider than the paper or the page-mode area wraps to the next line",
         B(std::string(50, 'A') + "\r\n") + kPageMode + page_size(120, 200) + B("ABCDEFGHIJKL") +
             kFinish,
         [](const PrinterEmulator &e) {
             ASSERT_EQ(e.pages().size(), 1u);
             const auto &t = e.pages()[0].texts;
             ASSERT_EQ(t.size(), 4u);
             EXPECT_EQ(t[0].text, std::string(48, 'A'));  // 576 dots of 12-dot cells
             EXPECT_EQ(t[1].text, "AA");
             EXPECT_EQ(t[1].baseline - t[0].baseline, 30);
             EXPECT_EQ(t[2].text, "ABCDEFGHIJ");  // 120 dots
             EXPECT_EQ(t[3].text, "KL");
             EXPECT_EQ(t[3].x, 0);
             EXPECT_EQ(t[3].baseline - t[2].baseline, 30);
         }},
        {"CODE39 with GS H / GS h / GS w; bars end on the print position",
         kPageMode + at_x(10) + at_y(366) + code39("10808SR807178641909") + kFinish,
         [](const PrinterEmulator &e) {
             ASSERT_EQ(e.pages().size(), 1u);
             ASSERT_EQ(e.pages()[0].barcodes.size(), 1u);
             const auto &b = e.pages()[0].barcodes[0];
             EXPECT_EQ(b.data, "10808SR807178641909");
             EXPECT_EQ(b.symbology, 4);
             EXPECT_EQ(b.hri, 0);
             EXPECT_EQ(b.height, 48);
             EXPECT_EQ(b.module, 1);
             EXPECT_EQ(b.x, 10);
             EXPECT_EQ(b.y, 366 - 48);
             // 21 characters with start and stop, each 3 wide (3 dots) and 6 narrow
             // elements, one-dot gaps between them.
             EXPECT_EQ(b.width, 21 * 15 + 20);
         }},
        {"QR code: model, module size, level and stored data as selected",
         kPageMode + at_x(20) + at_y(396) + qr(kLeftQr) + kFinish,
         [](const PrinterEmulator &e) {
             ASSERT_EQ(e.pages().size(), 1u);
             ASSERT_EQ(e.pages()[0].qrcodes.size(), 1u);
             const auto &q = e.pages()[0].qrcodes[0];
             EXPECT_EQ(q.data, kLeftQr);
             EXPECT_EQ(q.model, 2);
             EXPECT_EQ(q.module, 4);
             EXPECT_EQ(q.ecc, 'M');
             EXPECT_EQ(q.x, 20);
             EXPECT_EQ(q.y, 396);
             EXPECT_EQ(q.size, 37 * 4);  // 77 bytes at level M: version 5, 37 modules
         }},
        {"cuts end pages; blank paper fed after a cut is no page",
         B("one\r\n") + kCut + B("two\r\n") + kCut2 + B("     \r\n\r\n") + kFinish,
         [](const PrinterEmulator &e) {
             ASSERT_EQ(e.pages().size(), 2u);
             EXPECT_EQ(e.pages()[0].all_text(), "one");
             EXPECT_TRUE(e.pages()[0].cut);
             EXPECT_EQ(e.pages()[1].all_text(), "two");
             EXPECT_EQ(e.cuts(), 2);
         }},
        {"ESC @ ends double size and bold; the page-mode area stacks above standard lines",
         kPageMode + at_y(100) + kDoubleOn + kBoldOn + B("X") + kFinish + kInit + B("y\r\n"),
         [](const PrinterEmulator &e) {
             ASSERT_EQ(e.pages().size(), 1u);
             const auto &t = e.pages()[0].texts;
             ASSERT_EQ(t.size(), 2u);
             EXPECT_EQ(t[1].text, "y");
             EXPECT_FALSE(t[1].bold);
             EXPECT_EQ(t[1].width_mult, 1);
             // Default print area height below the first page-mode area.
             EXPECT_GT(t[1].baseline, t[0].baseline);
         }},
        {"ESC - underline, ESC M Font B (9 x 17 cells) and GS B reverse, per run",
         L("\x1b-\x01") + B("U") + L("\x1b-2") + B("V") + L("\x1b-\x00\x1bM\x01") + B("small") +
             L("\x1bM0\x1d"
               "B\x01") +
             B("R") +
             L("\x1d"
               "B\x00\r\n"),
         [](const PrinterEmulator &e) {
             ASSERT_EQ(e.pages().size(), 1u);
             const auto &t = e.pages()[0].texts;
             ASSERT_EQ(t.size(), 4u);
             EXPECT_EQ(t[0].underline, 1);
             EXPECT_EQ(t[1].underline, 2);  // given as the digit '2'
             EXPECT_EQ(t[2].underline, 0);
             EXPECT_EQ(t[2].font, 'B');
             EXPECT_EQ(t[2].width, 5 * 9);
             EXPECT_EQ(t[2].height, 17);
             EXPECT_EQ(t[3].font, 'A');  // ESC M given as the digit '0'
             EXPECT_EQ(t[3].x, 24 + 5 * 9);
             EXPECT_TRUE(t[3].reverse);
             EXPECT_FALSE(t[2].reverse);
             for (const auto &r : t) EXPECT_EQ(r.baseline, 24);  // the line's tallest cell
         }},
        {"ESC ! sets font, bold, double height and width and underline at once",
         L("\x1b!\xb9") + B("M") + L("\x1b!\x00") + B("n\r\n"),
         [](const PrinterEmulator &e) {
             ASSERT_EQ(e.pages().size(), 1u);
             const auto &t = e.pages()[0].texts;
             ASSERT_EQ(t.size(), 2u);
             EXPECT_EQ(t[0].font, 'B');
             EXPECT_TRUE(t[0].bold);
             EXPECT_EQ(t[0].width_mult, 2);
             EXPECT_EQ(t[0].height_mult, 2);
             EXPECT_EQ(t[0].underline, 1);
             EXPECT_EQ(t[0].width, 18);
             EXPECT_EQ(t[0].height, 34);
             EXPECT_EQ(t[1].font, 'A');
             EXPECT_FALSE(t[1].bold);
             EXPECT_EQ(t[1].width_mult, 1);
             EXPECT_EQ(t[1].underline, 0);
         }},
        {"FS . prints code-table characters, one cell each; FS & goes back to Big5",
         L("\x1c.\x1bt\x10") + B("caf\xe9 ") + L("\x1bt\x00") + B("\x82\r\n") + L("\x1c&") +
             B(kBig5Invoice + "\r\n"),
         [](const PrinterEmulator &e) {
             ASSERT_EQ(e.pages().size(), 1u);
             const auto &t = e.pages()[0].texts;
             ASSERT_EQ(t.size(), 3u);
             EXPECT_EQ(t[0].text, "caf\xc3\xa9 ");  // WPC1252 E9
             EXPECT_FALSE(t[0].kanji);
             EXPECT_EQ(t[0].code_table, 16);
             EXPECT_EQ(t[0].width, 5 * 12);
             EXPECT_EQ(t[1].text, "\xc3\xa9");  // PC437 82
             EXPECT_EQ(t[1].width, 12);
             EXPECT_EQ(t[2].text, kUtf8Invoice);
             EXPECT_TRUE(t[2].kanji);
             EXPECT_EQ(t[2].width, 2 * 24);
         }},
        {"ESC @ restores Kanji mode, code table 0, Font A and no underline",
         L("\x1c.\x1bt\x10\x1bM\x01\x1b-\x01") + kInit + B(kBig5Invoice + "\r\n"),
         [](const PrinterEmulator &e) {
             ASSERT_EQ(e.pages().size(), 1u);
             const auto &t = e.pages()[0].texts;
             ASSERT_EQ(t.size(), 1u);
             EXPECT_EQ(t[0].text, kUtf8Invoice);
             EXPECT_TRUE(t[0].kanji);
             EXPECT_EQ(t[0].code_table, 0);
             EXPECT_EQ(t[0].font, 'A');
             EXPECT_EQ(t[0].underline, 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PrinterEmulator emu;
        run(emu, c.stream);
        EXPECT_TRUE(emu.diagnostics().empty()) << diagnostics_text(emu);
        c.check(emu);
    }
}

TEST(PrinterEmulator, UnknownCommandsAndBadBytesAreReportedWithTheirOffsets) {
    // offset 0: "A", 1: ESC z, 3: "B", 4: GS Z, 6: BEL, 7: Big5 lead with a bad trail,
    // 9: GS ( k for a PDF417 function, 17: FS z, 19: "C".
    Bytes stream = L("A\x1bzB\x1dZ\x07\x81\x20") + L("\x1d(k\x03\x00\x30\x41\x00") +
                   L("\x1cz"
                     "C\r\n");
    PrinterEmulator emu;
    run(emu, stream);
    std::vector<std::size_t> offsets;
    for (const auto &d : emu.diagnostics()) offsets.push_back(d.offset);
    EXPECT_EQ(offsets, (std::vector<std::size_t>{1, 4, 6, 7, 9, 17})) << diagnostics_text(emu);
    EXPECT_NE(emu.diagnostics()[0].message.find("ESC 7A"), std::string::npos);
    EXPECT_NE(emu.diagnostics()[1].message.find("GS 5A"), std::string::npos);
    EXPECT_NE(emu.diagnostics()[5].message.find("FS 7A"), std::string::npos);
    // Everything around the unknown commands is still printed.
    ASSERT_EQ(emu.pages().size(), 1u);
    std::string text = emu.pages()[0].all_text();
    EXPECT_NE(text.find('A'), std::string::npos);
    EXPECT_NE(text.find('B'), std::string::npos);
    EXPECT_NE(text.find('C'), std::string::npos);
}

TEST(PrinterEmulator, MalformedParametersAreReportedAndDoNotChangeSettings) {
    Bytes stream = kPageMode + L("\x1dw\x09") + L("\x1dh\x00") + L("\x1d(k\x03\x00\x31\x43\x20") +
                   L("\x1d(k\x03\x00\x31\x45\x39") + L("\x1dk\x04*AB*CD\x00") +
                   L("\x1d(k\x03\x00\x31\x51\x30") + kFinish;
    PrinterEmulator emu;
    run(emu, stream);
    // GS w 9, GS h 0, QR module 32, QR level 0x39, CODE39 '*' inside the data, QR print
    // with nothing stored.
    EXPECT_EQ(emu.diagnostics().size(), 6u) << diagnostics_text(emu);
    ASSERT_EQ(emu.pages().size(), 1u);
    ASSERT_EQ(emu.pages()[0].barcodes.size(), 1u);
    EXPECT_EQ(emu.pages()[0].barcodes[0].width, 0);   // kept in the model, not drawn
    EXPECT_EQ(emu.pages()[0].barcodes[0].module, 3);  // defaults untouched
    EXPECT_EQ(emu.pages()[0].barcodes[0].height, 162);
    EXPECT_TRUE(emu.pages()[0].qrcodes.empty());
}

TEST(PrinterEmulator, EveryPaperCutFormEndsThePageAndNoParameterPrints) {
    struct CutCase {
        const char *name;
        Bytes cut;
        bool partial;
        int feed;  // dots fed before the cut
    };
    const std::vector<CutCase> cases = {
        {"GS V 0", L("\x1dV\x00"), false, 0},        {"GS V 48", L("\x1dV0"), false, 0},
        {"GS V 1", L("\x1dV\x01"), true, 0},         {"GS V 49", L("\x1dV1"), true, 0},
        {"GS V A 0", L("\x1dVA\x00"), false, 0},     {"GS V A 40", L("\x1dVA("), false, 40},
        {"GS V B 0", L("\x1dVB\x00"), true, 0},      {"GS V B 100", L("\x1dVBd"), true, 100},
        {"GS V 97 16", L("\x1dVa\x10"), false, 16},  {"GS V 98 16", L("\x1dVb\x10"), true, 16},
        {"GS V 103 8", L("\x1dVg\x08"), false, 8},   {"GS V 104 8", L("\x1dVh\x08"), true, 8},
        {"ESC i (the kiosk's cut)", kCut, false, 0}, {"ESC m", kCut2, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PrinterEmulator emu;
        run(emu, B("one\r\n") + c.cut + B("two\r\n"));
        EXPECT_TRUE(emu.diagnostics().empty()) << diagnostics_text(emu);
        EXPECT_EQ(emu.cuts(), 1);
        ASSERT_EQ(emu.pages().size(), 2u);
        const PrintedPage &cut = emu.pages()[0];
        EXPECT_EQ(cut.all_text(), "one");
        EXPECT_TRUE(cut.cut);
        EXPECT_EQ(cut.partial_cut, c.partial);
        EXPECT_EQ(cut.height, 30 + c.feed);  // one line, then the cut's feed
        EXPECT_EQ(emu.pages()[1].all_text(), "two");
        EXPECT_FALSE(emu.pages()[1].cut);
    }
}

TEST(PrinterEmulator, SettingsOutOfRangeAndUnknownCodeTablesAreReported) {
    // 0: ESC - 3, 3: ESC M 5, 6: GS V 7, 9: FS ., 11: ESC t 1 (Katakana), 14: B1, 15: "\r\n".
    PrinterEmulator emu;
    run(emu, L("\x1b-\x03\x1bM\x05\x1dV\x07\x1c.\x1bt\x01\xb1\r\n"));
    std::vector<std::size_t> offsets;
    for (const auto &d : emu.diagnostics()) offsets.push_back(d.offset);
    EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 3, 6, 14})) << diagnostics_text(emu);
    EXPECT_EQ(emu.cuts(), 0);
    ASSERT_EQ(emu.pages().size(), 1u);
    ASSERT_EQ(emu.pages()[0].texts.size(), 1u);
    const auto &t = emu.pages()[0].texts[0];
    EXPECT_EQ(t.text, "\xe2\x96\xa1");  // white square, one cell
    EXPECT_EQ(t.width, 12);
    EXPECT_EQ(t.underline, 0);  // settings untouched
    EXPECT_EQ(t.font, 'A');
}

// ---------------------------------------------------------------------------------------
// Cut and malformed input.

TEST(PrinterEmulator, StreamSplitAnywhereGivesTheSameModel) {
    for (const Bytes &job : {invoice_job(), encoder_receipt()}) {
        PrinterEmulator whole;
        run(whole, job);
        ASSERT_EQ(whole.pages().size(), 1u);
        ASSERT_TRUE(whole.diagnostics().empty()) << diagnostics_text(whole);
        const PrintedPage &expected = whole.pages()[0];
        ASSERT_FALSE(expected.qrcodes.empty());
        for (std::size_t cut = 1; cut < job.size(); ++cut) {
            PrinterEmulator emu;
            emu.feed(job.data(), cut);
            emu.feed(job.data() + cut, job.size() - cut);
            emu.finish();
            ASSERT_EQ(emu.pages().size(), 1u) << "split at " << cut;
            const PrintedPage &page = emu.pages()[0];
            EXPECT_EQ(page.all_text(), expected.all_text()) << "split at " << cut;
            ASSERT_EQ(page.qrcodes.size(), expected.qrcodes.size()) << "split at " << cut;
            EXPECT_EQ(page.qrcodes.back().data, expected.qrcodes.back().data) << "split at " << cut;
            ASSERT_EQ(page.barcodes.size(), 1u) << "split at " << cut;
            EXPECT_EQ(page.height, expected.height) << "split at " << cut;
            EXPECT_TRUE(page.cut) << "split at " << cut;
            EXPECT_TRUE(emu.diagnostics().empty()) << "split at " << cut << "\n"
                                                   << diagnostics_text(emu);
        }
    }
}

TEST(PrinterEmulator, StreamCutShortIsReportedNeverOverread) {
    // Every prefix of a job ends somewhere: inside a command, a Big5 character, a QR
    // store, a cut, or between commands. Under AddressSanitizer any read past the end
    // fails.
    for (const Bytes &job : {invoice_job(), encoder_receipt()}) {
        for (std::size_t len = 1; len < job.size(); ++len) {
            Bytes prefix(job.begin(), job.begin() + static_cast<std::ptrdiff_t>(len));
            // An exact copy on the heap, so the sanitizer sees its end.
            std::vector<std::uint8_t> exact(prefix);
            exact.shrink_to_fit();
            PrinterEmulator emu;
            emu.feed(exact.data(), exact.size());
            emu.finish();
            EXPECT_EQ(emu.consumed(), len);
            EXPECT_LE(emu.pages().size(), 1u);
        }
    }
    // Cut inside the QR store (its announced 80 bytes never arrive): reported as truncated.
    const Bytes store = L("\x1d(k\x50\x00\x31\x50\x30") + B("only part");
    PrinterEmulator emu;
    run(emu, kPageMode + store);
    ASSERT_FALSE(emu.diagnostics().empty());
    EXPECT_EQ(emu.diagnostics()[0].offset, 2u);
    EXPECT_NE(emu.diagnostics()[0].message.find("truncated"), std::string::npos);
}

TEST(PrinterEmulator, ModelStaysBoundedOnEndlessInput) {
    // A bar code whose NUL never comes, then more pages than the model keeps, then
    // more diagnostics than it keeps.
    PrinterEmulator emu;
    emu.feed(L("\x1dk\x04") + Bytes(300, 'A') + B("\r\n"));
    EXPECT_NE(diagnostics_text(emu).find("not ended within 255 bytes"), std::string::npos);
    for (int i = 0; i < 100; ++i) emu.feed(B("page\r\n") + kCut);
    for (int i = 0; i < 400; ++i) emu.feed(L("\x1bz"));
    emu.finish();
    EXPECT_EQ(emu.pages().size(), PrinterEmulator::kMaxPages);
    EXPECT_EQ(emu.cuts(), 100);
    EXPECT_EQ(emu.diagnostics().size(), PrinterEmulator::kMaxDiagnostics + 1);
    EXPECT_EQ(emu.diagnostics().back().message, "further diagnostics dropped");
    // One page cannot grow past its limit either.
    PrinterEmulator tall;
    Bytes lines;
    for (int i = 0; i < 1000; ++i) lines = lines + B("line\r\n");
    run(tall, lines);
    ASSERT_EQ(tall.pages().size(), 1u);
    EXPECT_LE(tall.pages()[0].height, PrinterEmulator::kMaxPageHeight);
    EXPECT_NE(diagnostics_text(tall).find("page full"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Rendering, read back by a scanner.

TEST_F(PrinterEmulatorTest, RenderedPageScansBackToTheStoredCodes) {
    PrinterEmulator emu;
    run(emu, invoice_job());
    ASSERT_EQ(emu.pages().size(), 1u);
    std::string png = root.path() + "/invoice.png";
    std::string error;
    ASSERT_TRUE(velto_sim::render_page_png(emu.pages()[0], png, 1, &error)) << error;
    std::vector<std::string> expected = {"11508SR807178641909", kLeftQr, kRightQr};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(velto_test::scan_codes(png), expected);

    // A path that cannot be written is a failure with a reason.
    EXPECT_FALSE(
        velto_sim::render_page_png(emu.pages()[0], root.path() + "/no/such/dir.png", 1, &error));
    EXPECT_FALSE(error.empty());
}

// Dark pixels of a rendered page (read back from its PNG) within a rectangle of dots.
class PngPixels {
  public:
    explicit PngPixels(const std::string &png)
        : surface_(cairo_image_surface_create_from_png(png.c_str())) {}
    ~PngPixels() { cairo_surface_destroy(surface_); }
    PngPixels(const PngPixels &) = delete;
    PngPixels &operator=(const PngPixels &) = delete;
    bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    int dark(int x0, int y0, int x1, int y1) const {
        const int w = cairo_image_surface_get_width(surface_);
        const int h = cairo_image_surface_get_height(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        const unsigned char *data = cairo_image_surface_get_data(surface_);
        int n = 0;
        for (int y = std::max(0, y0); y < std::min(h, y1); ++y) {
            for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
                std::uint32_t px = 0;
                std::memcpy(&px, data + y * stride + 4 * x, sizeof px);
                if ((px & 0xFF) < 128) ++n;  // blue channel of a black-on-white page
            }
        }
        return n;
    }
    // Dark pixels in the cells of a run.
    int dark(const velto_sim::PrintedText &t) const {
        return dark(t.x, t.baseline - t.height, t.x + t.width, t.baseline);
    }

  private:
    cairo_surface_t *surface_;
};

TEST_F(PrinterEmulatorTest, RenderedTextShowsBoldUnderlineSmallFontAndReverse) {
    const Bytes line = B("HHHHHHHH\r\n");
    PrinterEmulator emu;
    run(emu, line + kBoldOn + line + kBoldOff + L("\x1b-\x01") + line + L("\x1b-\x00\x1bM\x01") +
                 line +
                 L("\x1bM\x00\x1d"
                   "B\x01") +
                 line);
    ASSERT_TRUE(emu.diagnostics().empty()) << diagnostics_text(emu);
    ASSERT_EQ(emu.pages().size(), 1u);
    const auto &t = emu.pages()[0].texts;
    ASSERT_EQ(t.size(), 5u);
    const std::string png = root.path() + "/styles.png";
    ASSERT_TRUE(velto_sim::render_page_png(emu.pages()[0], png));
    PngPixels pixels(png);
    ASSERT_TRUE(pixels.ok());
    const auto &plain = t[0], &bold = t[1], &underlined = t[2], &small = t[3], &reverse = t[4];
    // Bold is struck twice: each stroke a dot wider.
    EXPECT_GT(pixels.dark(bold), pixels.dark(plain) * 5 / 4);
    // Underline: the bottom row of the cells, the run wide; glyphs stand above it.
    const int row = underlined.baseline - 1;
    EXPECT_EQ(pixels.dark(underlined.x, row, underlined.x + underlined.width, row + 1),
              underlined.width);
    EXPECT_EQ(pixels.dark(plain.x, plain.baseline - 1, plain.x + plain.width, plain.baseline), 0);
    // Font B: narrower glyphs, nothing drawn past its 9-dot cells (Font A's reach further).
    EXPECT_EQ(pixels.dark(small.x + small.width, small.baseline - small.height,
                          PrinterEmulator::kPaperWidth, small.baseline),
              0);
    EXPECT_GT(pixels.dark(small), 0);
    EXPECT_GT(pixels.dark(plain.x + small.width, plain.baseline - plain.height,
                          PrinterEmulator::kPaperWidth, plain.baseline),
              0);
    // Reverse: white glyphs in black cells (plain text darkens far less than half).
    const int cells = reverse.width * reverse.height;
    EXPECT_GT(pixels.dark(reverse), cells / 2);
    EXPECT_LT(pixels.dark(reverse), cells);
}

// ---------------------------------------------------------------------------------------
// A receipt from a third-party ESC/POS encoder.

// The runs of a page that print something.
std::vector<const velto_sim::PrintedText *> printing_runs(const PrintedPage &page) {
    std::vector<const velto_sim::PrintedText *> runs;
    for (const auto &t : page.texts) {
        if (t.text.find_first_not_of(' ') != std::string::npos) runs.push_back(&t);
    }
    return runs;
}

std::string trimmed(const std::string &s) {
    std::size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

TEST_F(PrinterEmulatorTest, EncoderReceiptPrintsEveryCommandAsDesigned) {
    PrinterEmulator emu;
    run(emu, encoder_receipt());
    // Nothing unknown, nothing malformed: FS ., ESC M, ESC t, ESC - and GS V 0 are all
    // understood.
    EXPECT_TRUE(emu.diagnostics().empty()) << diagnostics_text(emu);
    EXPECT_EQ(emu.cuts(), 1);
    ASSERT_EQ(emu.pages().size(), 1u);  // the paper fed after the cut prints nothing
    const PrintedPage &page = emu.pages()[0];
    EXPECT_TRUE(page.cut);
    EXPECT_FALSE(page.partial_cut);

    // Exactly the receipt's lines: no command parameter (the "." of FS ., the 00 of
    // ESC M or GS V) printed on its own.
    const auto runs = printing_runs(page);
    std::vector<std::string> lines;
    for (const auto *r : runs) lines.push_back(trimmed(r->text));
    ASSERT_EQ(lines, (std::vector<std::string>{"VELTO PARKING", "Receipt 000123",
                                               "Entry 2026-12-05 12:00  Exit 14:25  Gate 2",
                                               "Parking fee", "Total NT$ 425", "Thank you"}));
    const auto &title = *runs[0], &receipt = *runs[1], &entry = *runs[2], &fee = *runs[3],
               &amount = *runs[4];
    // Centred bold title (the encoder centres with spaces: within one cell of the middle).
    EXPECT_TRUE(title.bold);
    EXPECT_LE(std::abs(2 * title.x + title.width - PrinterEmulator::kPaperWidth), 12);
    EXPECT_EQ(title.underline, 0);
    // Underlined line.
    EXPECT_EQ(receipt.underline, 1);
    EXPECT_FALSE(receipt.bold);
    EXPECT_EQ(receipt.x, 0);
    // Small font: Font B, 9 x 17 cells.
    EXPECT_EQ(entry.font, 'B');
    EXPECT_EQ(entry.width, 42 * 9);
    EXPECT_EQ(entry.height, 17);
    EXPECT_EQ(entry.underline, 0);
    EXPECT_EQ(fee.font, 'A');
    // Right-aligned amount: ends at the paper's right edge.
    EXPECT_EQ(amount.x + amount.width, PrinterEmulator::kPaperWidth);
    EXPECT_EQ(amount.font, 'A');
    // Every line in order down the paper; the encoder left Kanji mode for code table 0.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_FALSE(runs[i]->kanji) << lines[i];
        EXPECT_EQ(runs[i]->code_table, 0) << lines[i];
        if (i > 0) {
            EXPECT_GT(runs[i]->baseline, runs[i - 1]->baseline) << lines[i];
            EXPECT_FALSE(runs[i]->bold) << lines[i];
        }
    }

    // CODE39 and QR code, centred by ESC a 1, between the amount and the last line.
    ASSERT_EQ(page.barcodes.size(), 1u);
    const auto &bar = page.barcodes[0];
    EXPECT_EQ(bar.data, kReceiptBarcode);
    EXPECT_EQ(bar.symbology, 4);
    EXPECT_EQ(bar.height, 60);
    EXPECT_EQ(bar.module, 3);
    EXPECT_EQ(bar.hri, 0);
    EXPECT_EQ(bar.x, (PrinterEmulator::kPaperWidth - bar.width) / 2);
    EXPECT_GT(bar.y, amount.baseline);
    ASSERT_EQ(page.qrcodes.size(), 1u);
    const auto &qr = page.qrcodes[0];
    EXPECT_EQ(qr.data, kReceiptQr);
    EXPECT_EQ(qr.model, 2);
    EXPECT_EQ(qr.module, 6);
    EXPECT_EQ(qr.ecc, 'M');
    EXPECT_EQ(qr.x, (PrinterEmulator::kPaperWidth - qr.size) / 2);
    EXPECT_GE(qr.y, bar.y + bar.height);
    EXPECT_LT(qr.y + qr.size, runs.back()->baseline);

    // Drawn, both codes scan back.
    const std::string png = root.path() + "/encoder-receipt.png";
    std::string error;
    ASSERT_TRUE(velto_sim::render_page_png(page, png, 1, &error)) << error;
    std::vector<std::string> expected = {kReceiptBarcode, kReceiptQr};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(velto_test::scan_codes(png), expected);
}

// ---------------------------------------------------------------------------------------
// The live model on a pseudo-terminal, written through the library's serial port.

TEST(PrinterSim, InterpretsWhatArrivesOnTheLine) {
    velto_sim::PrinterSim printer;
    printer.start();
    MyPort port;
    ASSERT_EQ(port.open(printer.path().c_str(), 0), 1);
    const Bytes job = invoice_job() + B("second\r\n") + kCut;
    // Written in three steps, the second one split inside the QR store command.
    std::size_t a = 40, b = job.size() - 60;
    Bytes part1(job.begin(), job.begin() + a), part2(job.begin() + a, job.begin() + b),
        part3(job.begin() + b, job.end());
    ASSERT_EQ(port.send(part1.data(), static_cast<int>(part1.size())), static_cast<int>(a));
    ASSERT_EQ(port.send(part2.data(), static_cast<int>(part2.size())), static_cast<int>(b - a));
    ASSERT_EQ(port.send(part3.data(), static_cast<int>(part3.size())),
              static_cast<int>(job.size() - b));
    ASSERT_TRUE(printer.wait_pages(2, std::chrono::milliseconds(velto_test::upper_ms(3000))));
    auto pages = printer.pages();
    EXPECT_EQ(pages[0].qrcodes.size(), 2u);
    EXPECT_EQ(pages[1].all_text(), "second");
    EXPECT_EQ(printer.cuts(), 2);
    EXPECT_EQ(printer.received(), job);
    EXPECT_TRUE(printer.diagnostics().empty());
}

// ---------------------------------------------------------------------------------------
// The command-line renderer.

#ifdef VELTO_PRINT_RENDER
// The renderer's command line, started through the cross-build's emulator when there is one.
std::vector<std::string> render_tool(const std::string &capture, const std::string &out) {
    std::vector<std::string> argv;
#ifdef VELTO_TOOL_EMULATOR
    argv.push_back(VELTO_TOOL_EMULATOR);
#endif
    argv.insert(argv.end(), {VELTO_PRINT_RENDER, capture, out});
    return argv;
}

TEST_F(PrinterEmulatorTest, RenderToolWritesOnePngPerPage) {
    std::string capture = root.path() + "/capture.bin";
    {
        Bytes bytes = invoice_job() + L("second\r\n\x1bz") + kCut;
        std::ofstream(capture, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    std::string out = root.path() + "/out.png";
    int status = 0;
    std::string listed = velto_test::run_program(render_tool(capture, out), &status);
    if (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
        GTEST_SKIP() << "the renderer cannot be started here";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(listed, out + "\n" + root.path() + "/out-2.png\n");
    struct stat st {};
    EXPECT_EQ(stat((root.path() + "/out-2.png").c_str(), &st), 0);
    EXPECT_EQ(velto_test::scan_codes(out).size(), 3u);

    velto_test::run_program(render_tool(root.path() + "/missing.bin", out), &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Without its font the renderer draws nothing and says why, instead of receipts whose
// Chinese text is empty boxes.
TEST_F(PrinterEmulatorTest, RenderToolRefusesToDrawWithoutItsFont) {
    std::string capture = root.path() + "/capture.bin";
    {
        Bytes bytes = invoice_job();
        std::ofstream(capture, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    std::string command = "VELTO_PRINT_FONT=" + root.path() + "/no-such-font.ttf";
    for (const std::string &word : render_tool(capture, root.path() + "/out.png")) {
        command += " '" + word + "'";
    }
    const std::string said = velto_test::shell_output(command + " 2>&1; echo \"status=$?\"");
    EXPECT_NE(said.find("velto-print-render: cannot load the printer's font " + root.path() +
                        "/no-such-font.ttf (named by VELTO_PRINT_FONT): Chinese text cannot be "
                        "drawn\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("status=1"), std::string::npos) << said;
    struct stat st {};
    EXPECT_NE(stat((root.path() + "/out.png").c_str(), &st), 0) << "no picture drawn";
}
#endif

}  // namespace
