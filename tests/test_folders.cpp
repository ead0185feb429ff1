// Files and per-day folders: whether a path exists, and the folder of today created once
// with its mode and logged once.
#include <sys/stat.h>

#include <string>

#include "test_support.h"
#include "velto_api.h"

namespace {

class FoldersTest : public velto_test::DataRootTest {};

TEST_F(FoldersTest, FileExistsAndDailyFolder) {
    std::string base = root.file("epay");
    EXPECT_EQ(check_file_exist(base.data()), 1);
    std::string missing = root.file("nothing-here");
    EXPECT_EQ(check_file_exist(missing.data()), 0);

    testing::internal::CaptureStdout();
    char out[300];
    get_datecode_path_name(base.data(), out);
    char again[300];
    get_datecode_path_name(base.data(), again);
    std::string printed = testing::internal::GetCapturedStdout();

    char day[8];
    get_time_yymmdd(day);
    EXPECT_EQ(std::string(out), base + "/" + day);
    EXPECT_STREQ(again, out);
    struct stat st {};
    ASSERT_EQ(stat(out, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Created once, logged once.
    size_t first = printed.find("]: create folder " + std::string(out) + "\n");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(printed.find("create folder", first + 20), std::string::npos);
}

}  // namespace
