// The hopper dispensing entries: change from the kiosk's own hoppers, with the PMS report
// of a failure. (Own network namespaces: failures are reported to the PMS on
// 127.0.0.1:3001.)
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cash_support.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/hopper.h"
#include "velto_sim/pms_listener.h"

namespace {

using namespace std::chrono_literals;
using velto_test::logged;

class HopperChangeTest : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        velto_test::clear_log();
        ASSERT_EQ(init_udp(), 1);  // PMS reports go to 127.0.0.1:3001
        char path[64];
        std::snprintf(path, sizeof path, "%s", hopper.path().c_str());
        ASSERT_EQ(hopper_init(&Comport_hopper50, path), 1);
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto &d : pms.with_flag("message")) out.push_back(d.text());
        return out;
    }
    velto_sim::HopperSim hopper;
    velto_sim::PmsListener pms;
};

TEST_F(HopperChangeTest, FailuresAreLoggedAndReportedToThePms) {
    hopper.load(40).jam_after(3);
    int paid = -1;
    EXPECT_EQ(ruva_return_n_changes(0, 5, &paid), -3);
    EXPECT_EQ(paid, 3);
    EXPECT_EQ(ruva_return_n_changes(4, 2, &paid), -1);
    EXPECT_EQ(paid, 0);
    ASSERT_TRUE(pms.wait_count(2, 1000ms));
    auto m = messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[0].find("'messages':'ruva_return_n_changes: id=0 error: ret_value=-3'}"),
              std::string::npos)
        << m[0];
    EXPECT_NE(m[1].find("'messages':'ruva_return_n_changes: id=4 error: ret_value=-1'}"),
              std::string::npos);
    EXPECT_TRUE(logged("ruva_return_n_changes: id=0 error: ret_value=-3\n"));

    // A payout that goes through reports nothing.
    EXPECT_EQ(ruva_return_n_changes(0, 4, &paid), 0);
    EXPECT_EQ(paid, 4);
    velto_test::settle(200);
    EXPECT_EQ(messages().size(), 2u);
}

TEST_F(HopperChangeTest, EmptyingAHopper) {
    hopper.load(120);
    int paid = 0;
    EXPECT_EQ(ruva_return_all_changes(0, &paid), 0);
    EXPECT_EQ(paid, 120);
    EXPECT_EQ(ruva_return_all_changes(4, &paid), -1);
    EXPECT_EQ(paid, -1);
    velto_test::settle(200);
    EXPECT_EQ(pms.count(), 0u);  // no report of its own
}

}  // namespace
