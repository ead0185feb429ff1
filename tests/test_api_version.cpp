// The version entry: the build version of the loaded library, whose product part agrees
// with the version macros the host was compiled with.
#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "velto_api.h"

namespace {

TEST(VersionEntry, IsTheProductVersionOfTheMacrosPlusTheBuild) {
    char product[32];
    std::snprintf(product, sizeof product, "%d.%d.%d", VELTO_API_VERSION_MAJOR,
                  VELTO_API_VERSION_MINOR, VELTO_API_VERSION_PATCH);
    EXPECT_STREQ(product, VELTO_API_VERSION_TEXT);
    EXPECT_EQ(VELTO_API_VERSION_MAJOR, 2) << "the SONAME's major";

    const std::string v = ruva_version();
    ASSERT_EQ(v.rfind(std::string(product) + "+", 0), 0u) << v;
    // Commit count and hash ("412.g1a2b3c4d5e"), "0.nogit", or what the builder named,
    // in the characters a Debian version allows. That it names this tree's commit is
    // checked by tests/check_version.sh.
    const std::string build = v.substr(std::string(product).size() + 1);
    EXPECT_TRUE(std::regex_match(build, std::regex("[0-9A-Za-z][0-9A-Za-z.+~]*"))) << v;
}

}  // namespace
