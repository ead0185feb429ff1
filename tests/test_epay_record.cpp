// Card terminal request records: the four builders fill exactly their fields and refuse
// values that would not fit.
#include <cstring>
#include <functional>
#include <string>

#include "test_support.h"
#include "velto_api.h"

namespace {

// Builds a run of n spaces, the filler used for every unset field in the expected records.
std::string blanks(std::size_t n) {
    return std::string(n, ' ');
}

// The record as a sequence of expected pieces, offset 0 to 599.
std::string record(const std::string &type, const std::string &selector, const std::string &amount,
                   const std::string &text) {
    // Field widths add up to 600: type 2 at offset 0, selector 2 at 2, 29 blanks, amount 12 at 33,
    // 354 blanks, text 150 at 399, 22 blanks, "1" at 571 and 28 trailing blanks.
    std::string r =
        type + selector + blanks(29) + amount + blanks(354) + text + blanks(22) + "1" + blanks(28);
    return r;
}

const std::string kNoSelector = blanks(2);
const std::string kNoAmount = blanks(12);
const std::string kNoText = blanks(150);
// 200 characters, so a cut at 150 keeps all 100 'a' and the first 50 'b', which shows the cut
// falls inside the text.
const std::string kLongText = std::string(100, 'a') + std::string(100, 'b');

// One builder call and the exact 600 bytes it must produce; name gives both the printed case and
// the generated test name.
struct BuildCase {
    const char *name;
    std::function<int(char *)> build;
    std::string expected;
};

// Makes a failing case print its name rather than its raw bytes.
void PrintTo(const BuildCase &c, std::ostream *os) {
    *os << c.name;
}

class EpayRecordTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(EpayRecordTest, BuildsTheRecord) {
    const BuildCase &c = GetParam();
    // Guards the expected record itself, so a slip in record() fails here and not as a confusing
    // diff.
    ASSERT_EQ(c.expected.size(), 600u);
    char out[700];
    // Prefilling with '#' makes every byte the builder touched visible, including the terminator
    // at 600.
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(c.build(out), 600);
    EXPECT_EQ(std::string(out, 600), c.expected);
    EXPECT_EQ(out[600], '\0');
    EXPECT_EQ(out[601], '#');  // nothing written past the record and its 0
}

INSTANTIATE_TEST_SUITE_P(
    Builders, EpayRecordTest,
    ::testing::Values(
        BuildCase{"payment", [](char *o) { return get_epay_command(22, 123, o); },
                  record("22", kNoSelector, "000000012300", kNoText)},
        BuildCase{"terminate", [](char *o) { return get_epay_command(70, 0, o); },
                  record("70", kNoSelector, "000000000000", kNoText)},
        BuildCase{"void_single_digit_type", [](char *o) { return get_epay_command(3, 5, o); },
                  record("03", kNoSelector, "000000000500", kNoText)},
        BuildCase{"largest_amount", [](char *o) { return get_epay_command(22, 2147483647, o); },
                  record("22", kNoSelector, "214748364700", kNoText)},
        BuildCase{"settlement", [](char *o) { return get_settle_command(50, 7, o); },
                  record("50", "07", kNoAmount, kNoText)},
        BuildCase{"reboot", [](char *o) { return get_reboot_command(81, o); },
                  record("81", kNoSelector, kNoAmount, kNoText)},
        BuildCase{"text_cut_at_150",
                  [](char *o) {
                      std::string t = kLongText;
                      // A copy of kLongText is passed through &t[0], which gives the builder a
                      // writable char pointer and leaves the shared constant untouched.
                      return get_epay_command2(22, &t[0], 100, o);
                  },
                  record("22", kNoSelector, "000000010000", kLongText.substr(0, 150))},
        BuildCase{"short_text_padded",
                  [](char *o) {
                      // Eight characters, which the builder pads with 142 blanks to fill the
                      // 150-character text field.
                      char t[] = "Lot A 3F";
                      return get_epay_command2(22, t, 40, o);
                  },
                  record("22", kNoSelector, "000000004000", "Lot A 3F" + blanks(142))},
        BuildCase{"empty_text",
                  [](char *o) {
                      // An empty text comes out the same as no text at all: 150 blanks.
                      char t[] = "";
                      return get_epay_command2(22, t, 40, o);
                  },
                  record("22", kNoSelector, "000000004000", kNoText)},
        BuildCase{"null_text", [](char *o) { return get_epay_command2(22, nullptr, 1, o); },
                  record("22", kNoSelector, "000000000100", kNoText)}),
    [](const ::testing::TestParamInfo<BuildCase> &i) { return std::string(i.param.name); });

// Values that would overflow their field are refused: -1 and an empty string, and nothing
// written beyond out[0].
TEST(EpayRecord, RefusesValuesThatDoNotFitTheirField) {
    // Each entry overflows one field or is negative: a three-digit type, type -1, negative amounts
    // including INT_MIN, amount -5, selectors 100 and -7, settle type 500 and reboot type 810.
    const std::function<int(char *)> refused[] = {
        [](char *o) { return get_epay_command(100, 1, o); },
        [](char *o) { return get_epay_command(-1, 1, o); },
        [](char *o) { return get_epay_command(22, -1, o); },
        [](char *o) { return get_epay_command(22, -2147483647 - 1, o); },
        [](char *o) { return get_epay_command2(123, nullptr, 1, o); },
        [](char *o) { return get_epay_command2(22, nullptr, -5, o); },
        [](char *o) { return get_settle_command(50, 100, o); },
        [](char *o) { return get_settle_command(50, -7, o); },
        [](char *o) { return get_settle_command(500, 7, o); },
        [](char *o) { return get_reboot_command(810, o); },
    };
    // Each case gets a fresh '#'-filled buffer, so the checks on out[0] and out[1] see only that
    // call's writes.
    for (std::size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        char out[700];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(refused[i](out), -1) << "case " << i;
        EXPECT_EQ(out[0], '\0') << "case " << i;
        EXPECT_EQ(out[1], '#') << "case " << i;
    }
    // A null output buffer is refused with -1 as well.
    EXPECT_EQ(get_epay_command(22, 1, nullptr), -1);
}

TEST(EpayRecord, ParityHelper) {
    // Each row holds an input byte and the byte chk must return for it.
    const unsigned char cases[][2] = {{0x03, 0x83}, {0x07, 0x07}, {0x00, 0x00},
                                      {0x30, 0xB0}, {0x31, 0x31}, {0xFF, 0xFF}};
    // int() makes a failing input print as a number rather than as a raw char.
    for (const auto &c : cases) EXPECT_EQ(chk(c[0]), c[1]) << int(c[0]);
}

}  // namespace
