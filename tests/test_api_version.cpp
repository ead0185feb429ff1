// The version entry agrees with the version macros.
#include <cstdio>

#include <gtest/gtest.h>

#include "velto_api.h"

namespace {

TEST(VersionEntry, AgreesWithTheVersionMacros) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "%d.%d.%d", VELTO_API_VERSION_MAJOR,
                  VELTO_API_VERSION_MINOR, VELTO_API_VERSION_PATCH);
    EXPECT_STREQ(ruva_version(), expected);
    EXPECT_STREQ(ruva_version(), VELTO_API_VERSION_TEXT);
    EXPECT_EQ(VELTO_API_VERSION_MAJOR, 2);
}

}  // namespace
