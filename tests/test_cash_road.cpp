// The whole cash road across two boards: the kiosk application's side (main role, this
// process) and the cash machine (APM role, a child process with the bill and coin
// acceptor models), each in a network namespace of its own, joined by a veth pair as two
// boards on the kiosk's LAN (10.77.0.1 and 10.77.0.2). The change peer and the
// change-info server sit on the kiosk's side of the LAN.
#include <arpa/inet.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "apm_role.h"
#include "cash_support.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/apm_peer.h"
#include "velto_sim/bill_acceptor.h"
#include "velto_sim/change_info_server.h"
#include "velto_sim/coin_acceptor.h"
#include "velto_sim/lan.h"

namespace {

using namespace std::chrono_literals;
using velto_sim::BillAcceptorSim;
using velto_sim::CoinAcceptorSim;

constexpr char kKioskAddr[] = "10.77.0.1";
constexpr char kApmAddr[] = "10.77.0.2";

// Wires the cash machine's namespace to this one with a veth pair.
bool wire_lan(pid_t apm) {
    velto_sim::LanLink link;
    link.local_addr = kKioskAddr;
    link.peer_addr = kApmAddr;
    return velto_sim::wire_lan(apm, link);
}

class CashRoad : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        // Creating interfaces is only safe inside the private namespace of this test.
        if (std::getenv("VELTO_IN_NETNS") == nullptr || geteuid() != 0) {
            GTEST_SKIP() << "needs root and a network namespace of its own";
        }
        setenv("VELTO_APM_CHANGE_HOST", kKioskAddr, 1);  // read by the cash machine
        setenv("VELTO_CHANGEINFO_HOST", kKioskAddr, 1);  // idem
        setenv("VELTO_APM_ALLOW", kKioskAddr, 1);        // idem: the kiosk's board commands it
        apm.reset(new velto_test::ApmRoleProcess({bill.path(), coin.path(), true, wire_lan}));
        ASSERT_TRUE(apm->ready());

        setenv("VELTO_APM_HOST", kApmAddr, 1);
        ASSERT_EQ(init_udp(), 1);
        change_peer.reset(new velto_sim::ApmPeer(3001, kKioskAddr));
        server.reset(new velto_sim::ChangeInfoServer(kKioskAddr));
        // The link may take a moment to carry traffic.
        ASSERT_TRUE(velto_test::wait_until([] { return ruva_enable_payment() == 0; }, 10000ms));
        // The call returns on the first acceptor's confirmation (the bill acceptor's);
        // the coin acceptor's follows. Customers insert once both take money.
        ASSERT_TRUE(
            velto_test::wait_until([&] { return bill.is_enabled() && coin.is_enabled(); }, 5000ms));
    }

    // Calls ruva_paid_dollar until `quiet` answers in a row were 0 once `done` holds;
    // returns every positive amount received.
    std::vector<int> collect(const std::function<bool()> &done, int quiet = 8) {
        std::vector<int> amounts;
        int zeros = 0;
        auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            int v = ruva_paid_dollar();
            if (v > 0) {
                amounts.push_back(v);
                zeros = 0;
            } else if (done() && ++zeros >= quiet) {
                break;
            }
        }
        return amounts;
    }

    // ruva_disable_payment until it is confirmed. Answers to earlier paid_dollar requests
    // still queued on the kiosk side's socket count as undecided tries of the exchange,
    // so a backlog of them can use up one call's ten tries.
    bool switch_off() {
        return velto_test::wait_until([] { return ruva_disable_payment() == 0; }, 15000ms);
    }

    BillAcceptorSim bill;
    CoinAcceptorSim coin;
    std::unique_ptr<velto_test::ApmRoleProcess> apm;
    std::unique_ptr<velto_sim::ApmPeer> change_peer;
    std::unique_ptr<velto_sim::ChangeInfoServer> server;
};

int sum(const std::vector<int> &v) {
    int s = 0;
    for (int x : v) s += x;
    return s;
}

TEST_F(CashRoad, PaymentThenChangeThenSpecialOrderUpload) {
    EXPECT_TRUE(bill.is_enabled());
    EXPECT_TRUE(coin.is_enabled());
    bill.insert(100);
    coin.insert(10);
    std::vector<int> got = collect([] { return true; }, 4);
    EXPECT_EQ(got, (std::vector<int>{100, 10}));
    EXPECT_TRUE(switch_off());
    EXPECT_FALSE(bill.is_enabled());
    EXPECT_TRUE(velto_test::wait_until([&] { return !coin.is_enabled(); }, 3000ms));

    change_peer->answer("return_change", {"return_change_ok:1:3:1:0:0$"})
        .answer("return_change", {"return_change_ok:0:3:0:0:0$"});
    int c[5] = {-1, -1, -1, -1, -1};
    EXPECT_EQ(ruva_return_change(85, &c[0], &c[1], &c[2], &c[3], &c[4]), 0);
    EXPECT_EQ(std::vector<int>(c, c + 5), (std::vector<int>{1, 3, 1, 0, 0}));

    EXPECT_EQ(ruva_return_change_http(12, 30, &c[0], &c[1], &c[2], &c[3], &c[4]), 0);
    ASSERT_TRUE(server->wait_requests(1, 10000ms));
    EXPECT_EQ(server->requests()[0].form(), (std::vector<std::pair<std::string, std::string>>{
                                                {"service", "order"},
                                                {"operation", "upload_return_change_info"},
                                                {"specialid", "12"},
                                                {"50", "0"},
                                                {"10", "3"},
                                                {"5", "0"},
                                                {"1", "0"}}));
    // The cash machine forwarded both requests across the LAN.
    auto forwarded = change_peer->received();
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0].text(), "return_change:85$");
    EXPECT_EQ(forwarded[1].text(), "return_change:30$");
    char from[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &forwarded[0].from.sin_addr, from, sizeof from);
    EXPECT_STREQ(from, kApmAddr);
}

TEST_F(CashRoad, EveryAcceptedNoteAndCoinIsCountedOnce) {
    std::atomic<bool> inserted{false};
    std::thread customer([&] {
        // A real acceptor sends its bytes in order: the pauses outlast every split.
        auto pause = [] { std::this_thread::sleep_for(250ms); };
        bill.insert(100);
        coin.insert({10, 50});  // two reports in one read
        pause();
        bill.insert(500);               // returned: only NT$100 notes are taken
        coin.insert_split(5, 3, 60ms);  // the rest comes before anything else
        pause();
        coin.noise({0x00, 0x90}).insert(1);
        bill.insert(100).insert(1000).insert(100);
        pause();
        coin.insert({50, 50, 10, 5, 1});
        pause();
        coin.report_code(7);  // an unknown coin code: no value
        coin.insert_split(10, 1, 300ms);
        std::this_thread::sleep_for(600ms);
        inserted = true;
    });
    std::vector<int> got = collect([&] { return inserted.load() && bill.pending() == 0; });
    customer.join();
    EXPECT_TRUE(switch_off());

    const int notes = 300;
    const int coins = 10 + 50 + 5 + 1 + 50 + 50 + 10 + 5 + 1 + 10;
    EXPECT_EQ(bill.stacked_value(), notes);
    EXPECT_EQ(coin.taken_value(), coins);
    EXPECT_EQ(sum(got), notes + coins) << ::testing::PrintToString(got);
    EXPECT_TRUE(coin.returned().empty()) << ::testing::PrintToString(coin.returned());
    EXPECT_EQ(bill.returned(),
              (std::vector<std::uint8_t>{BillAcceptorSim::kNote500, BillAcceptorSim::kNote1000}));
}

}  // namespace
