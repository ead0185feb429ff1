// End to end: the library prints on the emulated printer through a pseudo-terminal, the
// page is drawn, and a scanner reads the printed codes back exactly as the library
// computed them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/printer_emulator.h"

namespace {

struct InvoiceCase {
    const char *name;
    int total;
    const char *buyer;
    bool details;  // a business buyer gets the transaction details below the proof copy
};

void PrintTo(const InvoiceCase &c, std::ostream *os) {
    *os << c.name;
}

// The kiosk's printer line: the emulated printer on a pseudo-terminal, opened by the
// library as it opens the real printer.
class PrinterOnPty : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        printer.start();
        ASSERT_EQ(port.open(printer.path().c_str(), 0), 1);
    }
    velto_sim::PrinterSim printer;
    MyPort port;
};

class PrintPagesTest : public PrinterOnPty, public ::testing::WithParamInterface<InvoiceCase> {};

TEST_P(PrintPagesTest, EInvoiceCodesScanBackAsPrintInvoiceReturnedThem) {
    const InvoiceCase &c = GetParam();
    char number[] = "AB12345678", invoice_time[] = "261205142530", entry[] = "261205120010";
    std::string buyer = c.buyer;
    int sales = 0, tax = 0;
    char random_code[8] = {}, barcode[32] = {}, left[80] = {}, right[32] = {};
    ASSERT_TRUE(print_invoice(&port, number, invoice_time, c.total, &buyer[0], entry, &sales, &tax,
                              random_code, barcode, left, right));
    ASSERT_TRUE(printer.wait_pages(1, std::chrono::milliseconds(velto_test::upper_ms(3000))));
    std::vector<velto_sim::PrinterDiagnostic> diagnostics;
    auto pages = printer.flush(&diagnostics);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(pages[0].cut);
    // The only remark: the proof copy reaches below the 464-dot page the library sets up
    // when no order ticket has changed it.
    for (const auto &d : diagnostics) {
        EXPECT_NE(d.message.find("print area"), std::string::npos) << d.offset << ": " << d.message;
    }

    std::string png = root.path() + "/einvoice.png";
    std::string error;
    ASSERT_TRUE(velto_sim::render_page_png(pages[0], png, 1, &error)) << error;
    // The right QR code is printed padded with spaces to the left one's 77 characters.
    std::string right_printed = right;
    right_printed.resize(77, ' ');
    std::vector<std::string> expected = {barcode, left, right_printed};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(velto_test::scan_codes(png), expected);
    EXPECT_EQ(std::string(left).size(), 77u);

    // The details carry the item line with the total, marked taxable.
    std::string text = pages[0].all_text();
    EXPECT_EQ(text.find(std::to_string(c.total) + "TX") != std::string::npos, c.details) << text;
    EXPECT_NE(text.find(std::string(number, 2) + "-" + std::string(number + 2)), std::string::npos);
    // The labels print as Big5 (the printer's Kanji mode, never switched off by the
    // library); the invoice number is bold, the date-time line below it is not.
    for (const auto &t : pages[0].texts) {
        EXPECT_TRUE(t.kanji) << t.text;
        if (t.text.find(std::string(number, 2) + "-") != std::string::npos) {
            EXPECT_TRUE(t.bold) << t.text;
        }
        if (t.text.find("2026-12-05 14:25:30") != std::string::npos) {
            EXPECT_FALSE(t.bold) << t.text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Buyers, PrintPagesTest,
                         ::testing::Values(InvoiceCase{"private", 425, "00000000", false},
                                           InvoiceCase{"business", 425, "24549210", true}),
                         [](const auto &info) { return std::string(info.param.name); });

class PrintTicketTest : public PrinterOnPty {};

TEST_F(PrintTicketTest, OrderTicketFitsItsPageWithTheNameColumn) {
    char names[2][50] = {"Coffee", "A very long cake name"};
    char notes[2][50] = {"no sugar", ""};
    int quantities[] = {2, 1}, subtotals[] = {120, 85};
    char spare[] = "", heading_value[] = "A12", order_value[] = "0042", date_value[] = "2026-12-05",
         time_value[] = "14:25";
    char heading[] = "Pickup", order[] = "Order", date[] = "Date", time[] = "Time", item[] = "Item",
         qty[] = "Qty", sub[] = "Sum", a1[] = "Subtotal", a2[] = "Discount", a3[] = "Total";
    ASSERT_TRUE(print_order2(&port, spare, heading_value, order_value, date_value, time_value, 2,
                             names, notes, quantities, subtotals, 205, 0, 205, heading, order, date,
                             time, item, qty, sub, a1, a2, a3));
    ASSERT_TRUE(printer.wait_pages(1, std::chrono::milliseconds(velto_test::upper_ms(3000))));
    std::vector<velto_sim::PrinterDiagnostic> diagnostics;
    auto pages = printer.flush(&diagnostics);
    // The blank lines after the cut feed paper for the next ticket: no second page.
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(pages[0].cut);
    // Everything lies within the 800-dot page the ticket set up for two items.
    for (const auto &d : diagnostics) ADD_FAILURE() << d.offset << ": " << d.message;
    EXPECT_GE(pages[0].height, 800);

    std::vector<std::string> lines;
    for (const auto &t : pages[0].texts) lines.push_back(t.text);
    auto has = [&](const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("1 Coffee           2   120")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("2 A very long cake 1   85")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("   no sugar"));
    EXPECT_TRUE(has("Total             205"));
}

}  // namespace
