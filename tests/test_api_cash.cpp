// The cash payment entries of the main role: the cash machine's acceptors through a
// scripted cash machine, and this machine's own acceptors polled directly.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/device_table.h"
#include "cash_support.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/apm_peer.h"
#include "velto_sim/bill_acceptor.h"
#include "velto_sim/coin_acceptor.h"

namespace {

using namespace std::chrono_literals;
using velto_sim::BillAcceptorSim;
using velto_sim::CoinAcceptorSim;
using velto_test::logged;

TEST(CashEntries, PaymentAndChangeEntriesMapTheAnswers) {
    velto_sim::DataRoot root;
    unsetenv("VELTO_APM_HOST");
    ASSERT_EQ(init_udp(), 1);
    velto_sim::ApmPeer apm;
    apm.answer("enable_payment", {"enable_payment_ok$"})
        .answer("enable_payment", {"enable_payment_err$"})
        .answer("disable_payment", {"disable_payment_ok$"})
        .answer("paid_dollar", {"60$", "0$"})
        .answer("return_change", {"return_change_ok:1:2:0:3:0$"})
        .answer("return_change", {"return_change_err$"});
    velto_test::clear_log();
    EXPECT_EQ(ruva_enable_payment(), 0);
    EXPECT_EQ(ruva_enable_payment(), -1);
    EXPECT_EQ(ruva_disable_payment(), 0);
    EXPECT_EQ(ruva_paid_dollar(), 60);  // a two-coin total is money taken in, not skipped
    EXPECT_EQ(ruva_paid_dollar(), 0);   // the left-over "0$"

    int c[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(ruva_return_change(85, &c[0], &c[1], &c[2], &c[3], &c[4]), 0);
    EXPECT_EQ(std::vector<int>(c, c + 5), (std::vector<int>{1, 2, 0, 3, 0}));
    EXPECT_EQ(ruva_return_change(85, &c[0], &c[1], &c[2], &c[3], &c[4]), -1);
    EXPECT_TRUE(logged("ruva_return_change: changes=85\n"));

    int h[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(ruva_return_change_http(7, 35, &h[0], &h[1], &h[2], &h[3], &h[4]), 0);
    EXPECT_EQ(std::vector<int>(h, h + 5), (std::vector<int>{0, 0, 0, 0, 0}));
    EXPECT_TRUE(logged("ruva_return_change_http: changes=35\n"));
    ASSERT_TRUE(apm.wait_count(8, 1000ms));
    EXPECT_EQ(apm.requests().back(), "return_http_change:7:35$");

    // A cash machine that does not answer: -1 after its wait, and still 0 for the HTTP one.
    velto_sim::DataRoot quiet_root;
    EXPECT_EQ(ruva_disable_payment(), -1);
    EXPECT_EQ(ruva_return_change_http(7, 35, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(CashEntries, LocalAcceptorsNoteFirstThenCoins) {
    velto_sim::DataRoot root;
    BillAcceptorSim bill;
    CoinAcceptorSim coin;
    velto::set_device_path(velto::Device::Bill, bill.path().c_str());
    velto::set_device_path(velto::Device::Coin, coin.path().c_str());
    ASSERT_EQ(bill_init(&Comport_bill), 1);
    ASSERT_EQ(coin_init(&Comport_coin), 1);
    rx_coin_buffer_len = 0;

    velto::set_device_enabled(velto::Device::Bill, false);
    velto::set_device_enabled(velto::Device::Coin, false);
    velto_test::clear_log();
    bill.enabled(true).insert(500);
    coin.enabled(true).insert(10);
    velto_test::settle();
    EXPECT_EQ(ruva_paid2_dollar(), 0);  // both switched off: no port touched, nothing logged
    EXPECT_TRUE(velto_test::log_messages().empty());
    EXPECT_TRUE(bill.received().empty());

    velto::set_device_enabled(velto::Device::Bill, true);
    velto::set_device_enabled(velto::Device::Coin, true);
    EXPECT_EQ(ruva_paid2_dollar(), 500);  // the note; the coin waits for the next call
    EXPECT_EQ(ruva_paid2_dollar(), 10);
    EXPECT_EQ(ruva_paid2_dollar(), 0);
    EXPECT_TRUE(logged("ruva_paid2_dollar: bill_polling2=500\n"));
    EXPECT_TRUE(logged("ruva_paid2_dollar: coin_polling(coin)=10\n"));
    EXPECT_TRUE(velto_test::wait_until([&] { return bill.stacked_value() == 500; }, 500ms));
}

}  // namespace
