// The C entries for text: the sized converters convert a whole text or leave an empty
// one and say how much room it needs; the fixed-capacity converters keep their capacity.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velto_api.h"

namespace {

using SizedConverter = std::size_t (*)(const char *, char *, std::size_t);

struct ConvertCase {
    const char *name;
    SizedConverter convert;
    std::string in;
    std::size_t size;    // the host's buffer
    std::size_t needed;  // the result: the whole text's size with its zero, 0 for a failure
    std::string out;     // what the buffer then holds
};

void PrintTo(const ConvertCase &c, std::ostream *os) {
    *os << c.name;
}

const std::string kChinese = "\xE4\xB8\xAD\xE6\x96\x87";  // two characters, UTF-8
const std::string kChineseBig5 = "\xA4\xA4\xA4\xE5";
const std::string kMixed = "\xE5\x81\x9C\xE8\xBB\x8A\xE8\xB2\xBB Parking fee";  // fee, 3 chars
const std::string kMixedBig5 = "\xB0\xB1\xA8\xAE\xB6\x4F Parking fee";

const ConvertCase kConvertCases[] = {
    {"ascii", ruva_u2b_n, "abc", 16, 4, "abc"},
    {"ascii_longer_than_u2b_keeps", ruva_u2b_n, "Parking fee (night)", 64, 20,
     "Parking fee (night)"},
    {"chinese", ruva_u2b_n, kChinese, 16, 5, kChineseBig5},
    {"mixed", ruva_u2b_n, kMixed, 64, kMixedBig5.size() + 1, kMixedBig5},
    {"exact_fit", ruva_u2b_n, kMixed, kMixedBig5.size() + 1, kMixedBig5.size() + 1, kMixedBig5},
    {"one_byte_short", ruva_u2b_n, kMixed, kMixedBig5.size(), kMixedBig5.size() + 1, ""},
    {"chinese_split_by_the_end", ruva_u2b_n, kChinese, 4, 5, ""},
    {"ascii_too_small", ruva_u2b_n, "abc", 3, 4, ""},
    {"empty_text", ruva_u2b_n, "", 1, 1, ""},
    {"empty_text_no_room", ruva_u2b_n, "", 0, 1, ""},
    {"invalid_utf8", ruva_u2b_n, "ab\xFF", 16, 0, ""},
    {"cut_utf8_sequence", ruva_u2b_n, "ab\xE4\xB8", 16, 0, ""},
    {"no_big5_character", ruva_u2b_n, "ok \xF0\x9F\x98\x80", 16, 0, ""},
    {"b2u_chinese", ruva_b2u_n, kChineseBig5, 16, 7, kChinese},
    {"b2u_one_ascii_character", ruva_b2u_n, "a", 2, 2, "a"},
    {"b2u_mixed", ruva_b2u_n, kMixedBig5, 64, kMixed.size() + 1, kMixed},
    {"b2u_too_small", ruva_b2u_n, kMixedBig5, kMixed.size(), kMixed.size() + 1, ""},
    {"b2u_invalid_big5", ruva_b2u_n, "a\xA4", 16, 0, ""},
};

class SizedConverters : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(SizedConverters, ConvertTheWholeTextOrLeaveNothingOfIt) {
    const ConvertCase &c = GetParam();
    // The host's buffer, pre-filled so that anything written into it shows.
    std::vector<char> buf(c.size + 8, 'X');
    std::size_t needed = c.convert(c.in.c_str(), c.size > 0 ? buf.data() : nullptr, c.size);
    EXPECT_EQ(needed, c.needed);
    if (c.size == 0) {
        EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(buf.size(), 'X'));
        return;
    }
    EXPECT_EQ(std::string(buf.data()), c.out);
    // Nothing beyond the buffer is touched, and a text that did not fit left none of its
    // bytes behind.
    EXPECT_EQ(std::string(buf.begin() + static_cast<long>(c.size), buf.end()), std::string(8, 'X'));
    if (c.out.empty()) {
        for (std::size_t i = 0; i < c.size; ++i) {
            EXPECT_TRUE(buf[i] == '\0' || buf[i] == 'X') << "byte " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SizedConverters, ::testing::ValuesIn(kConvertCases),
                         [](const ::testing::TestParamInfo<ConvertCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(SizedConverterRetry, TheReturnedSizeIsEnoughForTheSecondCall) {
    const std::string text = kMixed + " " + std::string(300, 'n') + kChinese;
    char small[8];
    std::size_t needed = ruva_u2b_n(text.c_str(), small, sizeof small);
    ASSERT_GT(needed, sizeof small);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(ruva_u2b_n(text.c_str(), nullptr, 0), needed);
    std::vector<char> room(needed);
    EXPECT_EQ(ruva_u2b_n(text.c_str(), room.data(), room.size()), needed);
    EXPECT_EQ(std::string(room.data()), kMixedBig5 + " " + std::string(300, 'n') + kChineseBig5);
}

TEST(SizedConverterRetry, NullTextIsAFailureWithAnEmptyOutput) {
    char out[4] = "xyz";
    EXPECT_EQ(ruva_u2b_n(nullptr, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    std::snprintf(out, sizeof out, "%s", "xyz");
    EXPECT_EQ(ruva_b2u_n(nullptr, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
}

// ruva_u2b and ruva_b2u keep u2b's and b2u's capacities, which hosts size their buffers
// by: ASCII text through ruva_u2b is cut to two thirds.
TEST(FixedCapacityConverters, KeepTheCapacitiesHostsSizeTheirBuffersBy) {
    struct Row {
        void (*convert)(const char *, char *);
        std::string in;
        std::size_t capacity;
        std::string out;
    };
    const Row rows[] = {
        {ruva_u2b, "abc", 3, "ab"},
        {ruva_u2b, "Parking fee (night)", 13, "Parking fee "},
        {ruva_u2b, kChinese, 5, kChineseBig5},
        {ruva_b2u, kChineseBig5, 7, kChinese},
        {ruva_b2u, "a", 1, ""},
    };
    for (const Row &r : rows) {
        std::vector<char> buf(r.capacity + 4, 'X');
        r.convert(r.in.c_str(), buf.data());
        EXPECT_EQ(std::string(buf.data()), r.out) << r.in;
        EXPECT_EQ(std::string(buf.begin() + static_cast<long>(r.capacity), buf.end()), "XXXX")
            << r.in;
    }
}

}  // namespace
