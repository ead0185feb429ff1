// Configuration file: slots, enable flags, layout freedom and bad files.
#include <sys/wait.h>

#include <cstring>
#include <string>

#include "base/device_table.h"
#include "test_support.h"
#include "velto_api.h"

namespace {

using velto::Device;
using velto_test::DataRootTest;

// Reads slot n as a C string at offset kConfigSlotSize * n in the shared config buffer.
std::string slot(int n) {
    return std::string(config + velto::kConfigSlotSize * n);
}

// Thirteen records fill slots 0 to 12; bill_value replaces the value in slot 8 for the
// disable-word cases.
std::vector<std::string> canonical(const std::string &bill_value = "/dev/ttyS4") {
    return {"a one",
            "b two",
            "c three",
            "d four",
            "h50 /dev/ttyS0",
            "h10 /dev/ttyS1",
            "h5 /dev/ttyS2",
            "h1 /dev/ttyS3",
            "bill " + bill_value,
            "coin disable",
            "epay /dev/ttyS6",
            "printer disable",
            "qrcode /dev/ttyS8"};
}

class ConfigTest : public DataRootTest {};

TEST_F(ConfigTest, ReadsSlotsAndFlagsByPosition) {
    root.write_config_lines(canonical());
    init_config();
    EXPECT_EQ(slot(0), "one");
    EXPECT_EQ(slot(3), "four");
    EXPECT_EQ(slot(4), "/dev/ttyS0");
    EXPECT_EQ(slot(8), "/dev/ttyS4");
    EXPECT_EQ(slot(12), "/dev/ttyS8");
    // The device table reads the same slots and flags.
    EXPECT_STREQ(velto::device_path(Device::Hopper50), "/dev/ttyS0");
    EXPECT_STREQ(velto::device_path(Device::Bill), "/dev/ttyS4");
    EXPECT_STREQ(velto::device_path(Device::Epay), "/dev/ttyS6");
    EXPECT_STREQ(velto::device_path(Device::Qrcode), "/dev/ttyS8");
    EXPECT_FALSE(velto::device_enabled(Device::Coin));
    EXPECT_FALSE(velto::device_enabled(Device::Printer));
    EXPECT_TRUE(velto::device_enabled(Device::Hopper1));
    // enable_com has one flag for each of the nine device slots 4 to 12. Coin (slot 9) and printer
    // (slot 11) are disabled, so entries 5 and 7 are zero.
    const char expected[9] = {1, 1, 1, 1, 1, 0, 1, 0, 1};
    EXPECT_EQ(0, std::memcmp(enable_com, expected, 9));
}

TEST_F(ConfigTest, OnlyTheExactWordDisables) {
    struct Case {
        const char *value;
        int flag;
    } cases[] = {{"disable", 0}, {"Disable", 1}, {"disabled", 1}, {"DISABLE", 1}, {"/dev/x", 1}};
    for (const auto &c : cases) {
        root.write_config_lines(canonical(c.value));
        init_config();
        EXPECT_EQ(velto::device_enabled(Device::Bill), c.flag == 1) << c.value;
    }
}

TEST_F(ConfigTest, TokensMayBeLaidOutFreely) {
    // Two records on one line, one record over two lines, tabs, swapped labels.
    root.write_config_lines({"a one b two", "c\tthree", "d", "four", "h10 /dev/A", "h50 /dev/B",
                             "x disable y disable z disable w disable v disable", "u disable",
                             "t disable"});
    init_config();
    EXPECT_EQ(slot(2), "three");
    EXPECT_EQ(slot(3), "four");
    EXPECT_EQ(slot(4), "/dev/A");  // position decides, not the label
    EXPECT_EQ(slot(5), "/dev/B");
    for (const auto &d : velto::kDevices) {
        if (d.slot >= 6) {
            EXPECT_FALSE(velto::device_enabled(d.device)) << d.name;
        }
    }
}

TEST_F(ConfigTest, LongValueIsTruncatedAndNeverSpills) {
    auto lines = canonical();
    // A 120-character value in slot 4 is stored as 49 characters, and slot 5 still holds its own
    // value.
    lines[4] = "h50 " + std::string(120, 'x');
    root.write_config_lines(lines);
    init_config();
    EXPECT_EQ(slot(4), std::string(49, 'x'));
    EXPECT_EQ(slot(5), "/dev/ttyS1");
}

TEST_F(ConfigTest, ShortFileLeavesRemainingSlotsEmptyAndEnabled) {
    // Filling with 'z' shows that slots the file never reaches are cleared to empty, not left as
    // they were.
    std::memset(config, 'z', sizeof config);
    // "h10" has no value, so slot 5 and every slot after it stay empty; an empty slot counts as
    // enabled, and only slot 4 reads "disable".
    root.write_config_lines({"a one", "b two", "c three", "d four", "h50 disable", "h10"});
    init_config();
    EXPECT_EQ(slot(4), "disable");
    for (int i = 5; i < 13; ++i) EXPECT_EQ(slot(i), "") << i;
    for (const auto &d : velto::kDevices) {
        EXPECT_EQ(velto::device_enabled(d.device), d.device != Device::Hopper50) << d.name;
    }
}

TEST_F(ConfigTest, MissingFileEndsTheProcessWithStatusZero) {
    // Running in a child keeps the exit from ending the test process. _Exit(3) separates a return
    // from init_config from its own exit with status 0.
    int status = velto_test::run_in_child([] {
        init_config();
        std::_Exit(3);  // not reached when the file is missing
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
