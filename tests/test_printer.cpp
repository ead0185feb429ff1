// Printer set-up, the command strings as the printer receives them, and the Big5/UTF-8
// converters with their output capacities.
#include <iconv.h>
#include <termios.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/printer_sink.h"

namespace {

using velto_sim::Bytes;

// Copies n bytes starting at p, so a command array can be compared whole, including any zero bytes
// inside it or at its end.
Bytes bytes_of(const unsigned char *p, std::size_t n) {
    return Bytes(p, p + n);
}

// True when the whole text is valid Big5 (the printer's character set).
bool is_big5(const char *text) {
    // If no Big5 to UTF-8 converter can be opened, the text counts as not Big5, so the label
    // checks fail rather than pass.
    iconv_t cd = iconv_open("UTF-8", "big5");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string in(text);
    // A two-byte Big5 character becomes at most three UTF-8 bytes and a one-byte character becomes
    // one, so three output bytes per input byte is always enough; an overflow error cannot be
    // mistaken for bad Big5.
    std::vector<char> out(in.size() * 3 + 1);
    char *ip = in.data();
    char *op = out.data();
    std::size_t il = in.size(), ol = out.size();
    // iconv returns (size_t)-1 on an invalid or incomplete sequence; il == 0 also requires that
    // every input byte was consumed.
    bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1) && il == 0;
    iconv_close(cd);
    return ok;
}

// name is only for failure messages; size is sizeof of the global array, so extra or trailing
// bytes in the global show up as a mismatch.
struct CommandCase {
    const char *name;
    const unsigned char *global;
    std::size_t size;
    Bytes expected;
};

// clang-format off
#define COMMAND(g, ...) {#g, g, sizeof g, Bytes{__VA_ARGS__}}
// clang-format on

TEST(PrinterCommands, EveryCommandHoldsItsBytesAtItsFullLength) {
    // COMMAND turns the name into a string and takes sizeof of the global itself, so each global
    // must be an array and not a pointer. If it were a pointer, size would be the pointer's width.
    const CommandCase cases[] = {
        COMMAND(InitializePrinter, 0x1B, 0x40),
        COMMAND(BoldOn, 0x1B, 0x45, 0x01),
        COMMAND(BoldOff, 0x1B, 0x45, 0x00),
        COMMAND(DoubleOn, 0x1D, 0x21, 0x11),
        COMMAND(DoubleOff, 0x1D, 0x21, 0x00),
        COMMAND(PageMode, 0x1B, 0x4C),
        COMMAND(DPI203, 0x1D, 0x50, 0x00, 0xCB),
        COMMAND(PageSize1, 0x1B, 0x57, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x01, 0xD0, 0x01),
        COMMAND(PageSize2, 0x1B, 0x54, 0x00),
        COMMAND(LogoLocY, 0x1D, 0x24, 0x32, 0x00),
        COMMAND(LogoLocY2, 0x1D, 0x24, 0x05, 0x00),
        COMMAND(TitleLocY, 0x1D, 0x24, 0x73, 0x00),
        COMMAND(DateLocY, 0x1D, 0x24, 0xA5, 0x00),
        COMMAND(InvoiceNumLocY, 0x1D, 0x24, 0xD7, 0x00),
        COMMAND(BarcodeX, 0x1B, 0x24, 0x0A, 0x00),
        COMMAND(BarcodeY, 0x1D, 0x24, 0x6E, 0x01),
        COMMAND(BarcodePrint, 0x1D, 0x48, 0x00),
        COMMAND(BarcodeHeight, 0x1D, 0x68, 0x30),
        COMMAND(BarcodeLine, 0x1D, 0x77, 0x01),
        COMMAND(BarcodeInit, 0x1D, 0x6B, 0x04),
        COMMAND(Qrcode1LocX, 0x1B, 0x24, 0x14, 0x00),
        COMMAND(Qrcode1LocY, 0x1D, 0x24, 0x8C, 0x01),
        COMMAND(Qrcode1Mode, 0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00),
        COMMAND(Qrcode1Size, 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x04),
        COMMAND(Qrcode1ECC, 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x31),
        COMMAND(Qrcode1Store, 0x1D, 0x28, 0x6B, 0x50, 0x00, 0x31, 0x50, 0x30),
        COMMAND(Qrcode1Print, 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30),
        COMMAND(Qrcode2LocX, 0x1B, 0x24, 0xD2, 0x00),
        COMMAND(Qrcode2LocY, 0x1D, 0x24, 0x8C, 0x01),
        COMMAND(Qrcode2Mode, 0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00),
        COMMAND(Qrcode2Size, 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x04),
        COMMAND(Qrcode2ECC, 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x31),
        COMMAND(Qrcode2Store, 0x1D, 0x28, 0x6B, 0x50, 0x00, 0x31, 0x50, 0x30),
        COMMAND(Qrcode2Print, 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30),
        COMMAND(FinalLocX, 0x1B, 0x24, 0x14, 0x00),
        COMMAND(FinalLocY, 0x1D, 0x24, 0x32, 0x02),
        COMMAND(Finish, 0x0C),
        COMMAND(DetailList1, 0x1B, 0x61, 0x31),
        COMMAND(DetailList2, 0x1B, 0x61, 0x30),
        COMMAND(CutPaper, 0x1B, 0x69, 0x00),
        COMMAND(CutPaper2, 0x1B, 0x6D, 0x00),
    };
    for (const auto &c : cases) {
        // Both the length and the content must match, so a command that is declared longer than
        // its bytes fails here.
        EXPECT_EQ(bytes_of(c.global, c.size), c.expected) << c.name;
    }
}

TEST(PrinterCommands, MonthTableGivesTheTwoMonthPeriod) {
    // Each pair of months shares one period, so month 8 gives index (8 - 1) / 2 = 3, which is
    // "07-08".
    const char *periods[] = {"01-02", "03-04", "05-06", "07-08", "09-10", "11-12"};
    for (int m = 1; m <= 12; ++m) {
        const char *row = monthstr[m - 1];
        EXPECT_STREQ(row, periods[(m - 1) / 2]) << "month " << m;
        // Rows hold at least 50 chars: after the five-character period, positions 5 through 49
        // must all be zero.
        for (int i = 5; i < 50; ++i) ASSERT_EQ(row[i], '\0') << "month " << m;
    }
}

// The label lines go out whole; each is Big5 that converts completely and ends in CR LF.
TEST(PrinterCommands, LabelLinesAreBig5LinesOfTheirLength) {
    struct Label {
        const char *name;
        char *text;
        std::size_t length;
    };
    // Each length counts the trailing CR LF, so 17 is 15 bytes of text plus two.
    const Label labels[] = {{"LogoContent", LogoContent, 17},
                            {"TitleContent", TitleContent, 17},
                            {"DetailTitle", DetailTitle, 12},
                            {"ItemTitle", ItemTitle, 13}};
    for (const auto &l : labels) {
        std::size_t n = std::strlen(l.text);
        EXPECT_EQ(n, l.length) << l.name;
        // Every length is at least 12, so n - 2 stays inside the string.
        EXPECT_EQ(std::string(l.text + n - 2), "\r\n") << l.name;
        EXPECT_TRUE(is_big5(l.text)) << l.name;
    }
    EXPECT_EQ(TitleContent[0], ' ');
}

TEST(PrinterCommands, SampleContentShowsTheSampleInvoice) {
    EXPECT_STREQ(BarcodeContent, "10808SR807178641909");
    EXPECT_STREQ(InvoiceNumContent, "SR-80717864\r\n");
    std::string qr(Qrcode1Content);
    // A fixed length of 77 digits that cycle 0 to 9; position 10 holds '0' again.
    ASSERT_EQ(qr.size(), 77u);
    for (std::size_t i = 0; i < qr.size(); ++i) ASSERT_EQ(qr[i], '0' + static_cast<char>(i % 10));
    EXPECT_STREQ(Qrcode2Content, Qrcode1Content);
    EXPECT_NE(std::string(DateContent).find("108"), std::string::npos);
    EXPECT_NE(std::string(DateContent).find("07-08"), std::string::npos);
    EXPECT_NE(std::string(PaidTime).find("2019-08-28 12:37:08"), std::string::npos);
    EXPECT_NE(std::string(PaidTime).find(":25\r\n"), std::string::npos);
    EXPECT_NE(std::string(Random).find("1909"), std::string::npos);
    EXPECT_NE(std::string(Entrytime).find("2019-08-10 10:20:30"), std::string::npos);
    EXPECT_NE(std::string(Machine).find("1234"), std::string::npos);
    EXPECT_NE(std::string(ItemList1).find("TX"), std::string::npos);
    // Only the Big5 validity of these lines is checked; their content, apart from the substrings
    // above, is not pinned.
    for (const char *line : {DateContent, PaidTime, Random, Taxnum, Entrytime, Machine, ItemList1,
                             ItemList2, ItemList3}) {
        EXPECT_TRUE(is_big5(line)) << line;
    }
}

// ---------------------------------------------------------------------------
// Converters
// ---------------------------------------------------------------------------

// A three-character place name in UTF-8 and in Big5; 中 (A4 A4 in Big5) below.
const char kParkU8[] = "\xE5\x81\x9C\xE8\xBB\x8A\xE5\xA0\xB4";
// Two bytes per character, six in all, against nine in UTF-8. These counts drive the capacities
// below.
const char kParkBig5[] = "\xB0\xB1\xA8\xAE\xB3\xF5";

struct ConvertCase {
    const char *what;
    // The converter takes only an input and an output pointer with no size, so the input must be
    // zero-terminated and the output sized by the converter's own rule.
    void (*fn)(char *, char *);
    std::string input;
    std::size_t capacity;  // the output size the function's rule gives for this input
    std::string expected;
};

// Each output buffer is exactly the capacity (so AddressSanitizer catches any write past
// it) and must come back zero-terminated inside it.
TEST(PrinterConverters, OutputStaysInsideItsCapacityAndEndsWithZero) {
    // The b2u capacities fit len / 2 * 3 + 1 (10 gives 16, 3 gives 4, 7 gives 10), and the u2b
    // ones fit len / 3 * 2 + 1 (9 gives 7, 6 gives 5, 11 gives 7).
    const ConvertCase cases[] = {
        // Five Big5 characters (10 bytes) get 16 bytes: 15 of UTF-8 and the zero.
        {"b2u five characters", b2u, std::string(kParkBig5) + "\xA4\xA4\xA4\xA4", 16,
         std::string(kParkU8) + "\xE4\xB8\xAD\xE4\xB8\xAD"},
        {"u2b three characters", u2b, kParkU8, 7, kParkBig5},
        // Six letters get 5 bytes: four letters and the terminating zero.
        {"u2b letters cut", u2b, "ABCDEF", 5, "ABCD"},
        // Three Big5 letters get 4 bytes (1 * 3 + 1): cut to three letters, all fit.
        {"b2u letters fill the capacity", b2u, "abc", 4, "abc"},
        // A cut never splits a character: the last one needs three bytes, two are left.
        {"b2u cut at a whole character", b2u, "a" + std::string(kParkBig5), 10,
         "a" + std::string(kParkU8, 6)},
        {"u2b cut at a whole character", u2b, "ab" + std::string(kParkU8), 7,
         "ab" + std::string(kParkBig5, 4)},
        // An invalid sequence ends the conversion; what came before stays.
        {"u2b invalid sequence", u2b,
         "ABC\xFF"
         "DEFGH",
         7, "ABC"},
        {"b2u empty", b2u, "", 1, ""},
    };
    // The converters print progress lines to stdout. These are captured so they can be checked
    // below after all the cases have run.
    testing::internal::CaptureStdout();
    for (const auto &c : cases) {
        std::vector<char> in(c.input.begin(), c.input.end());
        // The terminating zero is added by hand because the std::string bytes are copied without
        // one.
        in.push_back('\0');
        // Filled with 'x', not zero, so a missing terminator is not hidden by leftover zeros.
        // strnlen then stops at the buffer's end instead of reading past it.
        std::vector<char> out(c.capacity, 'x');
        c.fn(in.data(), out.data());
        EXPECT_EQ(std::string(out.data(), strnlen(out.data(), out.size())), c.expected) << c.what;
        // The last byte must be zero: for the exact capacities above this is the terminator
        // itself.
        EXPECT_EQ(out.back(), '\0') << c.what;
    }
    std::string said = testing::internal::GetCapturedStdout();
    // Each message starts with a newline, so the search includes it.
    EXPECT_NE(said.find("\nConvert code From big5 to UTF-8..."), std::string::npos);
    EXPECT_NE(said.find("\nConvert code From UTF-8 to big5..."), std::string::npos);
}

// ---------------------------------------------------------------------------
// Serial line
// ---------------------------------------------------------------------------

class PrinterInitTest : public velto_test::DataRootTest {};

TEST_F(PrinterInitTest, OpensTheConfiguredLineAt9600EightNoParity) {
    velto_sim::PrinterSink printer;
    velto_sim::DevicePaths d;
    // The sink's path is written into the configuration, and init_config must run after
    // write_config so that printer_init opens that path.
    d.printer = printer.path();
    root.write_config(d);
    init_config();
    MyPort port;
    // printer_init reports success as 1; requested_settings then gives the termios settings the
    // sink saw requested on its side of the line.
    ASSERT_EQ(printer_init(&port), 1);
    termios req{};
    ASSERT_TRUE(printer.requested_settings(req));
    // CSIZE masks the character-size bits, so only CS8 is accepted and no other width.
    EXPECT_EQ(req.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(req.c_cflag & PARENB, 0u);
    EXPECT_EQ(cfgetospeed(&req), static_cast<speed_t>(B9600));

    // An empty DevicePaths names no printer, so the next printer_init has nothing to open.
    root.write_config({});  // "disable": no device there
    init_config();
    MyPort other;
    // The failure writes to stderr; it is captured only to keep the test output quiet and is
    // discarded unchecked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(printer_init(&other), 0);
    testing::internal::GetCapturedStderr();
    // A null port is refused with 0 as well, with the configuration still empty.
    EXPECT_EQ(printer_init(nullptr), 0);
}

}  // namespace
