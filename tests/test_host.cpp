// The host's own address.
#include <cstdio>

#include <gtest/gtest.h>

#include "velto_api.h"

namespace {

TEST(Host, MyIpIsTheFirstWordOfHostnameI) {
    char expected[256] = "unchanged";
    FILE *p = popen("hostname -I", "r");
    ASSERT_NE(p, nullptr);
    // If hostname -I prints no word, expected stays "unchanged", so get_myip must then leave out
    // unwritten.
    if (std::fscanf(p, "%255s", expected) != 1)
        std::snprintf(expected, sizeof expected, "unchanged");
    pclose(p);
    char out[256] = "unchanged";
    EXPECT_EQ(get_myip(out), 0);
    EXPECT_STREQ(out, expected);
}

}  // namespace
