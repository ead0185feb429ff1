// Order tickets: the print steps byte for byte, the name column, the page heights left in
// PageSize1, the footer, and tickets refused before anything is printed.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "print/big5_labels.h"
#include "print_support.h"

namespace {

using velto_sim::Bytes;
using velto_test::StepBytes;
using velto_test::text_of;

constexpr char kSeparator[] = "==============================\r\n";

// One ticket's arguments, kept in writable storage as the entries take them.
struct TicketArgs {
    // Index 0 is the empty first argument. Indices 1 to 4 are the shop name, order number, date
    // and time, and 5 to 14 are the labels, in the order order() passes them.
    std::vector<std::string> texts = {"",      "Velto Cafe", "A042",     "2026-12-12", "18:30",
                                      "ORDER", "No",         "Date",     "Time",       "Item",
                                      "Qty",   "Sum",        "Subtotal", "Discount",   "Total"};
    std::vector<std::array<char, 50>> names, notes;
    std::vector<int> quantities, subtotals;
    int amounts[3] = {210, 0, 210};
    std::string surprise = "FREE COOKIE", footer2 = "Thank you", footer1 = "See you soon";

    // Each name and note is copied into a zero-filled 50-byte row. A text of 50 bytes or more
    // fills the row with no terminator.
    void item(const std::string &name, const std::string &note, int quantity, int subtotal) {
        std::array<char, 50> n{}, m{};
        std::memcpy(n.data(), name.data(), std::min<std::size_t>(name.size(), 50));
        std::memcpy(m.data(), note.data(), std::min<std::size_t>(note.size(), 50));
        names.push_back(n);
        notes.push_back(m);
        quantities.push_back(quantity);
        subtotals.push_back(subtotal);
    }
    // The pointer points into the string's own buffer, so the callee receives writable storage.
    char *t(int i) { return &texts[i][0]; }
    std::optional<int> forced_count;  // a count that does not match the arrays
    int count() const { return forced_count ? *forced_count : static_cast<int>(names.size()); }
    // An empty list gives nullptr rather than a pointer to nothing. This lets the "items without
    // arrays" case pass count 1 with null arrays. The std::array rows are read as plain char[50]
    // rows.
    char (*name_rows())[50] {
        return names.empty() ? nullptr : reinterpret_cast<char(*)[50]>(names.data());
    }
    char (*note_rows())[50] {
        return notes.empty() ? nullptr : reinterpret_cast<char(*)[50]>(notes.data());
    }

    int order() {
        return ruva_print_order(t(0), t(1), t(2), t(3), t(4), count(), name_rows(), note_rows(),
                                quantities.data(), subtotals.data(), amounts[0], amounts[1],
                                amounts[2], t(5), t(6), t(7), t(8), t(9), t(10), t(11), t(12),
                                t(13), t(14));
    }
    int with_surprise() {
        return ruva_print_order_with_surprise(
            t(0), t(1), t(2), t(3), t(4), count(), name_rows(), note_rows(), quantities.data(),
            subtotals.data(), amounts[0], amounts[1], amounts[2], t(5), t(6), t(7), t(8), t(9),
            t(10), t(11), t(12), t(13), t(14), &surprise[0], &footer2[0], &footer1[0]);
    }
    // The fixed-label entry takes only the first 13 arguments; its labels come from the BIG5_*
    // constants instead of texts[5..14].
    bool fixed_labels(MyPort *port) {
        return print_order(port, t(0), t(1), t(2), t(3), t(4), count(), name_rows(), note_rows(),
                           quantities.data(), subtotals.data(), amounts[0], amounts[1], amounts[2]);
    }
};

// The page of the ticket above, from its heading to the last summary line.
StepBytes page_head() {
    // The expected page text up to the item rows. Double-size text is used for the heading and the
    // order number, and each is followed by a line of five spaces.
    return StepBytes() << LogoLocY << DoubleOn << "ORDER   Velto Cafe\r\n"
                       << DoubleOff << "     \r\n"
                       << DoubleOn << "No: A042\r\n"
                       << DoubleOff << "     \r\n"
                       << "Date: 2026-12-12  Time: 18:30\r\n"
                       << "\r\n Item          Qty    Sum\r\n"
                       << kSeparator;
}

StepBytes &summary(StepBytes &s) {
    return s << kSeparator << "Subtotal             210\r\n"
             << "Discount             0\r\n"
             << kSeparator << "Total             210\r\n";
}

StepBytes footer() {
    return StepBytes() << kSeparator << "\r\n"
                       << "See you soon \r\n"
                       << "Thank you \r\n"
                       << "order.velto.example \r\n\r\n"
                       << DoubleOn << "FREE COOKIE   \r\n"
                       << DoubleOff;
}

// The expected second step. Only the bytes at index 14 and 15 vary: the page height, low byte
// first.
Bytes setup_with(unsigned char low, unsigned char high) {
    return {0x1B, 0x4C, 0x1D, 0x50, 0x00, 0xCB, 0x1B, 0x57, 0x00, 0x00,
            0x00, 0x00, 0xC8, 0x01, low,  high, 0x1B, 0x54, 0x00};
}

// The expected fifth step, before its Finish: five spaces and seven CR LF.
const std::string kBlankStep = "     \r\n\r\n\r\n\r\n\r\n\r\n\r\n";

class TicketTest : public velto_test::PrinterTest {};

// Four items whose names show the 16-byte column: padded, exact, cut, empty.
TEST_F(TicketTest, OrderTicketIsPrintedByteForByteInFiveSteps) {
    TicketArgs a;
    a.item("Latte", "less sugar", 2, 120);
    a.item("Cheesecake Slice", "", 1, 45);            // exactly 16 bytes
    a.item("Iced Americano Large", "no ice", 1, 45);  // 20 bytes, cut at 16
    a.item("", "gift", 1, 0);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(a.order(), 0);
    long long ms = velto_test::ms_since(t0);
    // The whole print is expected to take at least 4 s, so order() returns only after every step
    // has been sent.
    EXPECT_GE(ms, 4000);
    EXPECT_LT(ms, velto_test::upper_ms(4900));

    StepBytes page = page_head();
    // Names fill a 16-byte column followed by one space. "Latte" is 5 bytes plus 11 bytes of
    // padding plus that space, which is 12 spaces. The empty name is expected with 16 spaces, one
    // fewer. An empty note still prints three spaces and CR LF.
    page << "1 Latte" + std::string(11 + 1, ' ') + "2   120\r\n"
         << "   less sugar\r\n"
         << "2 Cheesecake Slice 1   45\r\n"
         << "   \r\n"
         << "3 Iced Americano L 1   45\r\n"
         << "   no ice\r\n"
         << "4 " + std::string(15, ' ') + " 1   0\r\n"
         << "   gift\r\n";
    summary(page) << Finish;
    // 75 * 4 + 650 = 950 = 0x03B6.
    const std::vector<Bytes> expected = {StepBytes() << InitializePrinter, setup_with(0xB6, 0x03),
                                         page, StepBytes() << CutPaper2,
                                         StepBytes() << kBlankStep << Finish};
    std::vector<Bytes> steps = printed_steps();
    ASSERT_EQ(steps.size(), expected.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(text_of(steps[i]), text_of(expected[i])) << "step " << i + 1;
    }
    // PageSize1 bytes 8 and 9 keep the height after printing, which the fixed-label test and the
    // refusal test rely on.
    EXPECT_EQ(PageSize1[8], 0xB6);
    EXPECT_EQ(PageSize1[9], 0x03);
}

TEST_F(TicketTest, TicketWithSurpriseEndsWithTheFooter) {
    TicketArgs a;  // no items: 920 = 0x0398
    ASSERT_EQ(a.with_surprise(), 0);
    StepBytes page = page_head();
    summary(page) << footer() << Finish;
    std::vector<Bytes> steps = printed_steps();
    ASSERT_EQ(steps.size(), 5u);
    // With no items, the surprise ticket's height is 920, not the 650 base of an order ticket.
    EXPECT_EQ(steps[1], setup_with(0x98, 0x03));
    EXPECT_EQ(text_of(steps[2]), text_of(page));
    // The last step is the blank lines followed by byte 0x0C.
    EXPECT_EQ(text_of(steps[4]), kBlankStep + "\x0C");
}

TEST_F(TicketTest, FooterTicketHoldsTheFooterAlone) {
    std::string surprise = "FREE COOKIE", footer2 = "Thank you", footer1 = "See you soon";
    // The footer-only ticket sends the same five-step frame with height 950 and ends with
    // CutPaper2.
    ASSERT_EQ(ruva_print_order_test(&surprise[0], &footer2[0], &footer1[0]), 0);
    std::vector<Bytes> steps = printed_steps();
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[1], setup_with(0xB6, 0x03));  // 950
    EXPECT_EQ(text_of(steps[2]), text_of(footer() << Finish));
    EXPECT_EQ(steps[3], Bytes(StepBytes() << CutPaper2));
}

// The fixed-label ticket sets only the high byte of the height and keeps the low byte
// the last ticket left (here 6B, from a ticket of 3 items: 875 = 0x036B).
struct FixedCase {
    int count;
    unsigned char high;
};

// gtest uses this to name each parameter in failure messages as "N items".
void PrintTo(const FixedCase &c, std::ostream *os) {
    *os << c.count << " items";
}

class FixedLabelTicketTest : public velto_test::PrinterTest,
                             public testing::WithParamInterface<FixedCase> {};

TEST_P(FixedLabelTicketTest, SetsTheHighByteOfTheHeightAndEndsWithTheCut) {
    TicketArgs a;
    for (int i = 0; i < GetParam().count; ++i) a.item("Tea", "", 1, 30);
    // The low byte is preset so the test can show the fixed-label ticket leaves it untouched.
    PageSize1[8] = 0x6B;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.fixed_labels(&Comport_printer));
    // This print has four steps and takes at least 3 s.
    EXPECT_GE(velto_test::ms_since(t0), 3000);
    std::vector<Bytes> steps = printed_steps();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[1], setup_with(0x6B, GetParam().high));
    const std::string page = text_of(steps[2]);
    EXPECT_EQ(
        page.rfind(text_of(StepBytes() << LogoLocY << DoubleOn << BIG5_TICKET "   Velto Cafe\r\n"),
                   0),
        0u);
    EXPECT_NE(page.find(BIG5_ORDER_NO ": A042\r\n"), std::string::npos);
    EXPECT_NE(page.find(BIG5_DATE ": 2026-12-12  " BIG5_TIME ": 18:30\r\n"), std::string::npos);
    // "Tea" is 3 bytes plus 13 bytes of padding plus one space. The row searched for is the last
    // one, numbered with the item count.
    EXPECT_NE(page.find(std::to_string(GetParam().count) + " Tea" + std::string(13 + 1, ' ') +
                        "1   30\r\n"),
              std::string::npos);
    // The Big5 total line is followed directly by 0x0C inside the page step.
    EXPECT_NE(page.find(BIG5_SUM3 "             210\r\n\x0C"), std::string::npos);
    EXPECT_EQ(steps[3], Bytes(StepBytes() << CutPaper));
}

// 15 and 16 items are expected to give high bytes 0x03 and 0x04, so the pair tests where the high
// byte steps up.
INSTANTIATE_TEST_SUITE_P(Items, FixedLabelTicketTest,
                         testing::Values(FixedCase{15, 0x03}, FixedCase{16, 0x04}),
                         [](const testing::TestParamInfo<FixedCase> &info) {
                             return "Count" + std::to_string(info.param.count);
                         });

// Tickets that do not fit their buffers are refused whole: nothing reaches the printer
// and the page height stays as it was.
TEST_F(TicketTest, TicketThatDoesNotFitIsRefusedUnprinted) {
    struct Case {
        const char *what;
        std::function<void(TicketArgs &)> spoil;
    };
    const Case cases[] = {
        // "ORDER   " + 90 + CR LF = 100 bytes: no room left for the line buffer's zero.
        {"line of 100 bytes", [](TicketArgs &a) { a.texts[1] = std::string(90, 'H'); }},
        {"content beyond 4096 bytes",
         [](TicketArgs &a) {
             // Sixty items, each with a 45-byte note, push the content past 4096 bytes.
             for (int i = 0; i < 60; ++i) a.item("Tea", std::string(45, 'n'), 1, 30);
         }},
        {"negative count", [](TicketArgs &a) { a.forced_count = -2; }},
        {"items without arrays", [](TicketArgs &a) { a.forced_count = 1; }},
    };
    // The height is saved so the test can show that a refused ticket leaves PageSize1 unchanged.
    const unsigned char height[2] = {PageSize1[8], PageSize1[9]};
    for (const auto &c : cases) {
        TicketArgs a;
        c.spoil(a);
        EXPECT_EQ(a.order(), -1) << c.what;
        EXPECT_EQ(a.with_surprise(), -1) << c.what;
    }
    // A 97-byte surprise line and a null surprise are both refused by the footer ticket.
    std::string long_line(97, 'S'), footer2 = "x", footer1 = "y";
    EXPECT_EQ(ruva_print_order_test(&long_line[0], &footer2[0], &footer1[0]), -1);
    EXPECT_EQ(ruva_print_order_test(nullptr, &footer2[0], &footer1[0]), -1);
    // The pause gives anything written to the printer time to arrive before the test checks that
    // it received nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(printer.received().empty());
    EXPECT_EQ(PageSize1[8], height[0]);
    EXPECT_EQ(PageSize1[9], height[1]);
}

// A printer line that was never opened: the first step fails at once and the height
// stays as it was.
TEST(TicketClosedPort, FailsAtTheFirstStep) {
    // No PrinterTest fixture is used here, so the printer line was never opened.
    TicketArgs a;
    a.item("Tea", "", 1, 30);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(a.order(), -1);
    EXPECT_FALSE(a.fixed_labels(&Comport_printer));
    // Both calls fail within 500 ms, far below the seconds a real print takes, so no step delay
    // ran.
    EXPECT_LT(velto_test::ms_since(t0), velto_test::upper_ms(500));
    EXPECT_EQ(PageSize1[8], 0xD0);
    EXPECT_EQ(PageSize1[9], 0x01);
}

}  // namespace
