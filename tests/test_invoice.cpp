// E-invoice proof copy: every derived value, the print steps byte for byte as the printer
// receives them, the invoice period by today's date, the AES field against the openssl
// command-line tool, and the invoices that are refused before anything is printed.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "print/big5_labels.h"
#include "print_support.h"

namespace {

using velto_sim::Bytes;
using velto_test::StepBytes;
using velto_test::text_of;

constexpr char kKey[] = "A41C9E07D3B85F2610E7C4A9B35D0F82";

// What print_invoice hands back.
struct Invoice {
    bool printed = false;
    int sales = -1;
    int tax = -1;
    char random_code[5] = "";
    char barcode[20] = "";
    char qr_left[78] = "";
    char qr_right[28] = "";
};

Invoice print(MyPort *port, const char *number, const char *issued, int total, const char *buyer,
              const char *entered = "190810102030") {
    Invoice r;
    std::string n(number), i(issued), b(buyer), e(entered);
    r.printed = print_invoice(port, n.data(), i.data(), total, b.data(), e.data(), &r.sales, &r.tax,
                              r.random_code, r.barcode, r.qr_left, r.qr_right);
    return r;
}

TEST(InvoiceAes, MatchesTheOpensslTool) {
    const std::string plains[] = {"SR807178641909", "", "A", "0123456789ABCDEF",
                                  "a text longer than one block of sixteen"};
    for (const auto &p : plains) {
        std::string key(kKey), plain(p);
        char out[80];
        std::memset(out, 'x', sizeof out);
        aes_string_encryption(key.data(), plain.data(), out);
        EXPECT_EQ(std::string(out), velto_test::openssl_aes(kKey, p)) << p;
    }
    char key[] = "A41C9E07D3B85F2610E7C4A9B35D0F82";
    char plain[] = "SR807178641909";
    char out[25];
    aes_string_encryption(key, plain, out);
    EXPECT_EQ(std::strlen(out), 24u);  // one cipher block
    // A key that is not 32 hexadecimal digits gives no field.
    for (const char *bad : {"A41C9E07D3B85F2610E7C4A9B35D0F8", "A41C9E07D3B85F2610E7C4A9B35D0F8G",
                            "A41C9E07D3B85F2610E7C4A9B35D0F8200"}) {
        std::string k(bad);
        out[0] = 'x';
        aes_string_encryption(k.data(), plain, out);
        EXPECT_STREQ(out, "") << bad;
    }
}

class InvoicePrintTest : public velto_test::PrinterTest {};

// A business buyer on 28 August 2019: the whole job, byte for byte, in eight steps.
TEST_F(InvoicePrintTest, BusinessInvoiceIsPrintedByteForByteInEightSteps) {
    velto_test::print_today() = "190828123708000";
    auto t0 = std::chrono::steady_clock::now();
    Invoice r = print(&Comport_printer, "SR80717864", "190828123708", 425, "24549210");
    long long ms = velto_test::ms_since(t0);
    ASSERT_TRUE(r.printed);
    EXPECT_GE(ms, 7000);  // seven one-second pauses, none after the last step
    EXPECT_LT(ms, velto_test::upper_ms(7900));

    const std::string code = r.random_code;
    ASSERT_EQ(code.size(), 4u);
    EXPECT_GE(std::stoi(code), 1000);
    EXPECT_EQ(r.sales, 405);
    EXPECT_EQ(r.tax, 20);
    EXPECT_EQ(std::string(r.barcode), "10808SR80717864" + code);
    const std::string aes = velto_test::openssl_aes(kKey, "SR80717864" + code);
    ASSERT_EQ(aes.size(), 24u);
    const std::string qr_left =
        "SR80717864"
        "108"
        "08"
        "28" +
        code +
        "00000195"
        "000001A9"
        "24549210"
        "12345678" +
        aes;
    EXPECT_EQ(std::string(r.qr_left), qr_left);
    EXPECT_EQ(qr_left.size(), 77u);
    EXPECT_EQ(std::string(r.qr_right), "**:ParkingFee:1:425");

    std::vector<Bytes> expected = {
        StepBytes() << InitializePrinter,
        StepBytes() << PageMode << DPI203 << PageSize1 << PageSize2,
        StepBytes() << LogoLocY << DoubleOn << LogoContent << DoubleOff << TitleLocY << DoubleOn
                    << TitleContent << DoubleOff << DateLocY << DoubleOn << BoldOn
                    << "   108" BIG5_YEAR "07-08" BIG5_MONTH "\r\n"
                    << DoubleOff << BoldOff << InvoiceNumLocY << DoubleOn << BoldOn
                    << "SR-80717864\r\n"
                    << DoubleOff << BoldOff << " 2019-08-28 12:37:08  " BIG5_FORMAT ":25\r\n"
                    << " " BIG5_RANDOM_CODE ": " + code + "    " BIG5_TOTAL ": 425\r\n"
                    << " " BIG5_SELLER ": 12345678  " BIG5_BUYER ": 24549210\r\n"
                    << BarcodeX << BarcodeY << BarcodePrint << BarcodeHeight << BarcodeLine
                    << BarcodeInit << "10808SR80717864" + code << Bytes{0x00} << Qrcode1LocX
                    << Qrcode1LocY << Qrcode1Mode << Qrcode1Size << Qrcode1ECC << Qrcode1Store
                    << qr_left << Qrcode1Print << Qrcode2LocX << Qrcode2LocY << Qrcode2Mode
                    << Qrcode2Size << Qrcode2ECC << Qrcode2Store
                    << "**:ParkingFee:1:425" + std::string(58, ' ') << Qrcode2Print << FinalLocX
                    << FinalLocY << "\r\n" BIG5_ENTRY_TIME ": 2019-08-10 10:20:30\r\n"
                    << BIG5_LOCATION ": Velto   " BIG5_MACHINE ": APM\r\n"
                    << Finish,
        StepBytes() << InitializePrinter,
        StepBytes() << DetailList1 << BoldOn << DetailTitle << BoldOff << DetailList2,
        StepBytes() << ItemTitle << " " BIG5_ITEM " 425 * " BIG5_QUANTITY " 1 = 425TX\r\n"
                    << " " BIG5_SALES ": $405     " BIG5_TAX ": $20\r\n"
                    << " " BIG5_TOTAL ": $425\r\n",
        StepBytes() << "\r\n\r\n\r\n",
        StepBytes() << CutPaper,
    };
    std::vector<Bytes> steps = printed_steps();
    ASSERT_EQ(steps.size(), expected.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(text_of(steps[i]), text_of(expected[i])) << "step " << i + 1;
    }
}

// A private buyer: no tax, eight zeros as the sales field, no details (four steps). The
// page height is sent as the last order ticket left it.
TEST_F(InvoicePrintTest, PrivateBuyerInvoiceHasNoDetailsAndCarriesThePageHeight) {
    velto_test::print_today() = "190828123708000";
    const unsigned char height[2] = {PageSize1[8], PageSize1[9]};
    PageSize1[8] = 0x6B;
    PageSize1[9] = 0x04;
    Invoice r = print(&Comport_printer, "SR80717864", "190828123708", 425, "00000000");
    PageSize1[8] = height[0];
    PageSize1[9] = height[1];
    ASSERT_TRUE(r.printed);
    EXPECT_EQ(r.sales, 425);
    EXPECT_EQ(r.tax, 0);
    const std::string left = r.qr_left;
    ASSERT_EQ(left.size(), 77u);
    EXPECT_EQ(left.substr(21, 16), "00000000000001A9");  // sales, total
    EXPECT_EQ(left.substr(37, 16), "0000000012345678");  // buyer, seller

    std::vector<Bytes> steps = printed_steps();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0], Bytes(StepBytes() << InitializePrinter));
    const Bytes setup = {0x1B, 0x4C, 0x1D, 0x50, 0x00, 0xCB, 0x1B, 0x57, 0x00, 0x00,
                         0x00, 0x00, 0xC8, 0x01, 0x6B, 0x04, 0x1B, 0x54, 0x00};
    EXPECT_EQ(steps[1], setup);
    const std::string page = text_of(steps[2]);
    EXPECT_NE(page.find(text_of(StepBytes() << Qrcode1Store << left << Qrcode1Print)),
              std::string::npos);
    EXPECT_NE(page.find(" " BIG5_SELLER ": 12345678  " BIG5_BUYER ": 00000000\r\n"),
              std::string::npos);
    EXPECT_EQ(steps[3], Bytes(StepBytes() << CutPaper));
}

TEST_F(InvoicePrintTest, SmallBusinessAmountRoundsTheTax) {
    velto_test::print_today() = "190828123708000";
    Invoice r = print(&Comport_printer, "SR80717864", "190828123708", 20, "24549210");
    ASSERT_TRUE(r.printed);
    EXPECT_EQ(r.tax, 1);
    EXPECT_EQ(r.sales, 19);
    EXPECT_EQ(std::string(r.qr_left).substr(21, 16), "0000001300000014");
    std::vector<Bytes> steps = printed_steps();
    ASSERT_EQ(steps.size(), 8u);
    EXPECT_EQ(
        text_of(steps[5]),
        text_of(StepBytes() << ItemTitle << " " BIG5_ITEM " 20 * " BIG5_QUANTITY " 1 = 20TX\r\n"
                            << " " BIG5_SALES ": $19     " BIG5_TAX ": $1\r\n"
                            << " " BIG5_TOTAL ": $20\r\n"));
}

// Today's month decides the period line and the bar code's month; the QR date is the
// invoice's own (here from another period and year).
struct PeriodCase {
    const char *today;
    const char *period_line;
    const char *barcode_head;
};

void PrintTo(const PeriodCase &c, std::ostream *os) {
    *os << "today " << c.today;
}

class InvoicePeriodTest : public velto_test::PrinterTest,
                          public testing::WithParamInterface<PeriodCase> {};

TEST_P(InvoicePeriodTest, PeriodFollowsTodayAndQrDateTheInvoice) {
    velto_test::print_today() = GetParam().today;
    Invoice r = print(&Comport_printer, "AB12345678", "250131235959", 100, "00000000");
    ASSERT_TRUE(r.printed);
    EXPECT_EQ(std::string(r.barcode),
              GetParam().barcode_head + std::string("AB12345678") + r.random_code);
    EXPECT_EQ(std::string(r.qr_left).substr(0, 17), "AB123456781140131");
    std::vector<Bytes> steps = printed_steps();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_NE(text_of(steps[2]).find(GetParam().period_line), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Months, InvoicePeriodTest,
    testing::Values(
        PeriodCase{"260701080000000", "   115" BIG5_YEAR "07-08" BIG5_MONTH "\r\n", "11508"},
        PeriodCase{"260831235959999", "   115" BIG5_YEAR "07-08" BIG5_MONTH "\r\n", "11508"},
        PeriodCase{"261215120000000", "   115" BIG5_YEAR "11-12" BIG5_MONTH "\r\n", "11512"}),
    [](const testing::TestParamInfo<PeriodCase> &info) {
        return std::string("Month") + std::string(info.param.today).substr(2, 2);
    });

// Invoices whose QR codes could not hold their fixed 77 bytes are refused before anything
// reaches the printer; the out-values are still set, inside their buffers.
TEST_F(InvoicePrintTest, InvoiceThatCannotFillItsQrCodesIsRefusedUnprinted) {
    struct Case {
        const char *number;
        const char *issued;
        const char *buyer;
    };
    const Case cases[] = {
        {"SR80717864", "190828123708", "1234567"},    // buyer of 7
        {"SR80717864", "190828123708", "123456789"},  // buyer of 9
        {"SR8071786", "190828123708", "00000000"},    // invoice number of 9
        {"SR807178645", "190828123708", "24549210"},  // invoice number of 11
        {"SR80717864SR80717864SR80717864", "190828123708", "24549210"},
        {"SR80717864", "", "00000000"},  // no invoice time
    };
    for (const auto &c : cases) {
        Invoice r = print(&Comport_printer, c.number, c.issued, 425, c.buyer);
        EXPECT_FALSE(r.printed) << c.number << " " << c.buyer;
        EXPECT_EQ(r.sales + r.tax, 425) << c.number << " " << c.buyer;
        EXPECT_EQ(std::strlen(r.random_code), 4u);
        EXPECT_LE(std::strlen(r.qr_left), 77u);
        EXPECT_LE(std::strlen(r.barcode), 19u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(printer.received().empty());
}

// On a line that is not open the first step fails at once; the values are there.
TEST(InvoiceClosedPort, FailsAtOnceWithEveryValueSet) {
    MyPort closed;
    auto t0 = std::chrono::steady_clock::now();
    std::time_t before = std::time(nullptr);
    Invoice a = print(&closed, "SR80717864", "190828123708", 425, "");
    Invoice b = print(&closed, "SR80717864", "190828123708", 425, "24549210");
    std::time_t after = std::time(nullptr);
    EXPECT_LT(velto_test::ms_since(t0), velto_test::upper_ms(500));
    EXPECT_FALSE(a.printed);
    EXPECT_FALSE(b.printed);
    // An empty buyer is a private buyer; the QR text shows eight zeros in its place.
    EXPECT_EQ(a.sales, 425);
    EXPECT_EQ(a.tax, 0);
    ASSERT_EQ(std::strlen(a.qr_left), 77u);
    EXPECT_EQ(std::string(a.qr_left).substr(37, 16), "0000000012345678");
    EXPECT_EQ(b.sales, 405);
    EXPECT_EQ(std::strlen(b.qr_left), 77u);
    EXPECT_EQ(std::strlen(b.barcode), 19u);
    // Reseeded from the clock's second on each call.
    if (before == after) {
        EXPECT_STREQ(a.random_code, b.random_code);
    }
    EXPECT_FALSE(print_invoice(nullptr, nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
