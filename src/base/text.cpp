// Text helpers: upper-casing and the field splitter.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "velto/base.h"

char *Ucase(char *src, char *dst) {
    char buf[5000];  // 4999 characters + NUL
    std::snprintf(buf, sizeof buf, "%s", src);
    for (char *c = buf; *c != '\0'; ++c) {
        if (std::islower(static_cast<unsigned char>(*c))) {
            *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        }
    }
    std::memcpy(dst, buf, std::strlen(buf) + 1);
    return dst;
}

int splitstr(char *src, int len, char delim, char skip1, char skip2, char skip3, char skip4,
             char *dst, int stride) {
    if (src == nullptr || dst == nullptr || stride <= 0) return 0;
    int field = 0, n = 0, quote = 1;
    char prev = '\0';
    auto close_field = [&]() {
        dst[field * stride + n] = '\0';
        ++field;
        n = 0;
    };
    for (int i = 0; i < len; ++i) {
        char c = src[i];
        // Several steps drop the character; they stay apart because their order decides
        // which one applies.
        // NOLINTNEXTLINE(bugprone-branch-clone)
        if (c == delim && prev == delim) {
            close_field();
            // NOLINTNEXTLINE(bugprone-branch-clone)
        } else if ((c == delim || c == '\t') && n == 0) {
            // delimiters and tabs before a field's first character are dropped
        } else if (c == '\'') {
            quote = -quote;
        } else if (c == skip1 || c == skip2 || c == skip3 || c == skip4 || c == '\t' || c == '\n' ||
                   c == '\r') {
            // dropped
        } else if (c == delim && quote == 1) {
            close_field();
        } else if (n < stride - 1) {
            // A field keeps at most stride - 1 characters so that it never runs into the
            // next one; longer fields are cut.
            dst[field * stride + n] = c;
            ++n;
        }
        prev = c;
    }
    if (n > 0) close_field();
    return field;
}
