// Text helpers: the field splitter and upper-casing.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velto_api.h"

namespace {

// The cases fix the splitter's rules. An empty middle field is kept and a trailing ',' adds no
// field. One leading ',' is dropped, but two leave one empty field. Quotes group a ',' into a
// field. A leading tab and the trailing CR LF are dropped, but an inner space is kept. The fourth
// argument, ';', is removed from the text.
TEST(TextHelpers, SplitstrFields) {
    struct Case {
        const char *src;
        std::vector<std::string> fields;
    } cases[] = {
        {"a,,b", {"a", "", "b"}}, {"a,b,", {"a", "b"}},      {",a", {"a"}},
        {",,a", {"", "a"}},       {"'x,y',z", {"x,y", "z"}}, {"\tk1, v\r\n", {"k1", " v"}},
        {"a;b,c", {"ab", "c"}},  // ';' is one of the skipped characters
    };
    for (const auto &c : cases) {
        char src[64];
        // splitstr takes a writable source, so each literal is copied into a local buffer first.
        std::snprintf(src, sizeof src, "%s", c.src);
        char dst[8][16];
        // dst is passed as one flat pointer with a stride of 16, so field i starts at byte 16 * i.
        int n = splitstr(src, static_cast<int>(strlen(src)), ',', ';', 0, 0, 0, &dst[0][0], 16);
        ASSERT_EQ(n, static_cast<int>(c.fields.size())) << c.src;
        for (int i = 0; i < n; ++i) EXPECT_EQ(dst[i], c.fields[i]) << c.src << " field " << i;
    }
}

// With a stride of 5, the 12-byte first field is cut to 4 bytes plus its terminator. The third row
// keeps its '#' fill, showing only two fields were written.
TEST(TextHelpers, SplitstrNeverWritesPastAFieldsStride) {
    char src[] = "abcdefghijkl,xy";
    char dst[3][5];
    std::memset(dst, '#', sizeof dst);
    int n = splitstr(src, static_cast<int>(strlen(src)), ',', 0, 0, 0, 0, &dst[0][0], 5);
    EXPECT_EQ(n, 2);
    EXPECT_STREQ(dst[0], "abcd");
    EXPECT_STREQ(dst[1], "xy");
    EXPECT_EQ(dst[2][0], '#');
}

// Ucase writes an upper-cased copy into out and returns it; digits, spaces and punctuation pass
// through unchanged.
TEST(TextHelpers, Ucase) {
    char out[64];
    char a[] = "APM", b[] = "abc1", c[] = "mixed Case-z!";
    EXPECT_STREQ(Ucase(a, out), "APM");
    EXPECT_STREQ(Ucase(b, out), "ABC1");
    EXPECT_STREQ(Ucase(c, out), "MIXED CASE-Z!");
}

}  // namespace
