// The diagnostic entries: the order data echoed as passed, and one raw exchange with the
// NT$5 hopper.
#include <cstdio>
#include <string>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/hopper.h"

namespace {

using velto_test::logged;

// ruva_param_test writes each argument to stdout as name=value and returns 0. One block of three
// lines is printed per item, indexed from 0, between ordertime and totalprice.
TEST(CashDiagnostics, ParamTestEchoesTheOrder) {
    char names[2][50] = {"Latte", "Bagel"};
    int counts[2] = {2, 1};
    int prices[2] = {60, 45};
    testing::internal::CaptureStdout();
    EXPECT_EQ(ruva_param_test("cash", "togo", "A0012", "2026-12-06", "17:25:09", 2, names, counts,
                              prices, 165, 15, 150),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "paymentmethod=cash\nstayortogo=togo\norderid=A0012\norderdate=2026-12-06\n"
              "ordertime=17:25:09\ntotalitemcounts=2\n"
              "itemname[0]=Latte\nitemcounts[0]=2\nitemprices[0]=60\n"
              "itemname[1]=Bagel\nitemcounts[1]=1\nitemprices[1]=45\n"
              "totalprice=165\ndiscountamount=15\nfinaltotal=150\n");

    testing::internal::CaptureStdout();
    // With a zero item count and null arrays, no item lines are printed at all.
    EXPECT_EQ(ruva_param_test("", "", "", "", "", 0, nullptr, nullptr, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "paymentmethod=\nstayortogo=\norderid=\norderdate=\nordertime=\n"
              "totalitemcounts=0\ntotalprice=0\ndiscountamount=0\nfinaltotal=0\n");
}

TEST(CashDiagnostics, RawExchangeWithTheFiveDollarHopper) {
    velto_sim::DataRoot root;
    velto_test::clear_log();
    // Before hopper_init the hopper exchange still runs and logs status=0, but the entry returns
    // 0.
    EXPECT_EQ(ruva_test(), 0);  // port never opened
    EXPECT_TRUE(logged("hopper_enter_mode: status=0\n"));

    velto_sim::HopperSim hopper;
    char path[64];
    // hopper_init receives a writable 64-byte copy of the simulator's path, and snprintf cuts off
    // anything longer.
    std::snprintf(path, sizeof path, "%s", hopper.path().c_str());
    ASSERT_EQ(hopper_init(&Comport_hopper5, path), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ruva_test(), 1);
    std::string out = testing::internal::GetCapturedStdout();
    // A search rather than an equality check lets other console lines surround the reply; on
    // failure the whole capture is printed.
    EXPECT_NE(out.find("rx_len=1 rx_data[0] = 00\n"), std::string::npos) << out;
    EXPECT_EQ(hopper.received(), (velto_sim::Bytes{0x70, 0x72}));
    EXPECT_TRUE(logged("hopper_enter_mode: status=1\n"));
}

}  // namespace
