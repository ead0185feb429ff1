// The cash entries: the cash machine's service loop in a process of its own with the
// acceptor models, the kiosk side's payment and change entries, change from the local
// hoppers with its PMS report, and the diagnostic entries.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/device_table.h"
#include "apm_role.h"
#include "cash_support.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/apm_peer.h"
#include "velto_sim/bill_acceptor.h"
#include "velto_sim/change_info_server.h"
#include "velto_sim/coin_acceptor.h"
#include "velto_sim/hopper.h"
#include "velto_sim/pms_listener.h"

namespace {

using namespace std::chrono_literals;
using velto_sim::BillAcceptorSim;
using velto_sim::CoinAcceptorSim;
using velto_sim::UdpPeer;
using velto_test::ApmRoleProcess;
using velto_test::logged;

// ---------------------------------------------------------------------------
// The service loop, driven by a plain UDP peer playing the kiosk side.
// ---------------------------------------------------------------------------

class ServiceTest : public velto_test::DataRootTest {
  protected:
    void SetUp() override { unsetenv("VELTO_APM_CHANGE_HOST"); }

    void start(bool with_bill, bool with_coin) {
        apm.reset(new ApmRoleProcess(
            {with_bill ? bill.path() : "", with_coin ? coin.path() : "", false, nullptr}));
        ASSERT_TRUE(apm->ready());
    }

    // Sends a request and returns its answers: waits for `expect` of them (up to 8 s by
    // default: the machine may be slow under load), then a little longer for any extra one.
    std::vector<std::string> ask(const std::string &text, std::size_t expect,
                                 std::chrono::milliseconds timeout = 8000ms) {
        kiosk.clear();
        kiosk.send_text_to("127.0.0.1", 3001, text);
        if (expect > 0) kiosk.wait_count(expect, timeout);
        std::this_thread::sleep_for(expect > 0 ? 200ms : 400ms);
        std::vector<std::string> out;
        for (const auto &d : kiosk.received()) {
            EXPECT_EQ(d.bytes.back(), '\0');  // every answer carries its NUL
            out.push_back(d.text());
        }
        return out;
    }

    // The cash machine's log file (its log writer appends every 50 ms), once it holds
    // `until` (or after 3 s).
    std::string apm_log(const std::string &until) {
        std::string all;
        velto_test::wait_until(
            [&] {
                all.clear();
                for (const auto &f : root.list("log")) all += root.read("log/" + f);
                return all.find("]: " + until) != std::string::npos;
            },
            3000ms);
        return all;
    }
    bool apm_logged(const std::string &message) {
        return apm_log(message).find("]: " + message) != std::string::npos;
    }

    BillAcceptorSim bill;
    CoinAcceptorSim coin;
    UdpPeer kiosk{"127.0.0.1", 0};
    std::unique_ptr<ApmRoleProcess> apm;
};

using Answers = std::vector<std::string>;

TEST_F(ServiceTest, PaymentCommandsDriveBothAcceptorsBillFirst) {
    start(true, true);
    EXPECT_EQ(ask("enable_payment$", 2), (Answers{"enable_payment_ok$", "enable_payment_ok$"}));
    EXPECT_TRUE(bill.is_enabled());
    EXPECT_TRUE(coin.is_enabled());

    bill.insert(100);
    coin.insert(10);
    velto_test::settle(100);
    EXPECT_EQ(ask("paid_dollar$", 3), (Answers{"100$", "10$", "0$"}));

    // Only NT$100 notes are taken here: a NT$500 note goes back to the customer.
    bill.insert(500);
    velto_test::settle(100);
    EXPECT_EQ(ask("paid_dollar$", 1), (Answers{"0$"}));
    EXPECT_EQ(bill.returned(), (std::vector<std::uint8_t>{BillAcceptorSim::kNote500}));

    coin.insert({10, 50});  // two reports in one read: one total
    velto_test::settle(100);
    EXPECT_EQ(ask("paid_dollar$", 2), (Answers{"60$", "0$"}));

    EXPECT_EQ(ask("disable_payment$", 2), (Answers{"disable_payment_ok$", "disable_payment_ok$"}));
    EXPECT_FALSE(bill.is_enabled());
    EXPECT_FALSE(coin.is_enabled());

    std::string log = apm_log("coin_disable ok\n");
    EXPECT_NE(log.find("]: ruva_process_shared_apm: udp=paid_dollar\n"), std::string::npos);
    EXPECT_NE(log.find("]: bill_polling=100\n"), std::string::npos);
    EXPECT_NE(log.find("]: coin_polling(coin)=10\n"), std::string::npos);
    EXPECT_NE(log.find("]: bill_polling=0\n"), std::string::npos);
    EXPECT_NE(log.find("]: coin_polling(coin)=60\n"), std::string::npos);
    EXPECT_NE(log.find("]: bill_enable ok\n"), std::string::npos);
    EXPECT_LT(log.find("]: bill_disable ok\n"), log.find("]: coin_disable ok\n"));
}

TEST_F(ServiceTest, OnlyEnabledAcceptorsAnswerAndOddTextsAreIgnored) {
    start(false, true);
    EXPECT_EQ(ask("disable_payment$", 1), (Answers{"disable_payment_ok$"}));
    EXPECT_EQ(ask("paid_dollar$junk after the mark", 1), (Answers{"0$"}));
    EXPECT_TRUE(ask("enable_payment", 0).empty());  // no "$": ignored, not logged
    EXPECT_TRUE(ask("hello$", 0).empty());          // no command word: logged only
    EXPECT_EQ(bill.received().size(), 0u);
    std::string log = apm_log("ruva_process_shared_apm: udp=hello\n");
    EXPECT_EQ(log.find("udp=enable_payment\n"), std::string::npos);
    EXPECT_NE(log.find("]: ruva_process_shared_apm: udp=hello\n"), std::string::npos);
}

TEST_F(ServiceTest, SilentCoinAcceptorIsReportedAfterTenTries) {
    coin.silent(true);
    start(false, true);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("enable_payment$", 1, 20000ms), (Answers{"enable_payment_err$"}));
    EXPECT_GE(velto_test::ms_since(t0), 10000);
    EXPECT_TRUE(apm_logged("coin_enable: error\n"));
}

TEST_F(ServiceTest, ChangeRequestsWithoutAChangePeerAreRefused) {
    start(true, true);
    EXPECT_EQ(ask("return_change:35$", 1), (Answers{"return_change_err$"}));
    EXPECT_EQ(ask("return_change$", 1), (Answers{"return_change_err$"}));
    EXPECT_TRUE(ask("return_change:0$", 0).empty());
    EXPECT_TRUE(ask("return_change:abc$", 0).empty());
    EXPECT_TRUE(ask("return_http_change:12:30$", 0).empty());
    EXPECT_TRUE(ask("return_http_change:12$", 0).empty());
    std::string log = apm_log("return_change err\n");
    EXPECT_NE(log.find("]: ruva_process_shared_apm: no change peer set (VELTO_APM_CHANGE_HOST)\n"),
              std::string::npos);
    EXPECT_NE(log.find("]: return_change_func: no change peer set (VELTO_APM_CHANGE_HOST)\n"),
              std::string::npos);
    EXPECT_NE(log.find("]: return_change err: val=-1\n"), std::string::npos);
    EXPECT_NE(log.find("]: return_change err\n"), std::string::npos);
}

TEST_F(ServiceTest, ChangeIsForwardedAndSpecialOrdersAreUploaded) {
    velto_sim::ApmPeer change_peer(0);
    change_peer.answer_always("return_change", {"return_change_ok:1:2:0:3:0$"});
    velto_sim::ChangeInfoServer server;
    std::string setting = "127.0.0.1:" + std::to_string(change_peer.port());
    setenv("VELTO_APM_CHANGE_HOST", setting.c_str(), 1);
    start(true, true);

    EXPECT_EQ(ask("return_change:85$", 1), (Answers{"return_change_ok:1:2:0:3:0$"}));
    EXPECT_TRUE(ask("return_http_change:12:30$", 0).empty());
    ASSERT_TRUE(server.wait_requests(1, 3000ms));
    EXPECT_EQ(server.requests()[0].form(), (std::vector<std::pair<std::string, std::string>>{
                                               {"service", "order"},
                                               {"operation", "upload_return_change_info"},
                                               {"specialid", "12"},
                                               {"50", "1"},
                                               {"10", "2"},
                                               {"5", "0"},
                                               {"1", "3"}}));
    EXPECT_EQ(change_peer.requests(), (Answers{"return_change:85$", "return_change:30$"}));
    EXPECT_TRUE(apm_logged("ruva_return_change: changes=30\n"));
    EXPECT_TRUE(apm_logged("return_change ok\n"));
}

// ---------------------------------------------------------------------------
// Strangers, late answers and last-moment money at the cash machine.
// ---------------------------------------------------------------------------

std::size_t occurrences(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Another machine on the LAN: its commands are neither acted on nor answered, and a
// flood of them leaves a line or two in the log, not one each.
TEST_F(ServiceTest, StrangersAreNeitherServedNorAnswered) {
    unsetenv("VELTO_APM_ALLOW");  // this board only
    start(true, true);
    ASSERT_EQ(ask("enable_payment$", 2).size(), 2u);
    bill.insert(100);
    velto_test::settle(100);
    UdpPeer stranger{"127.0.0.2", 0};
    for (int i = 0; i < 30; ++i) {
        for (const char *t : {"paid_dollar$", "disable_payment$", "return_change:500$"})
            stranger.send_text_to("127.0.0.1", 3001, t);
    }
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(stranger.count(), 0u);
    EXPECT_TRUE(bill.stacked().empty());
    EXPECT_TRUE(bill.is_enabled());
    EXPECT_EQ(ask("paid_dollar$", 2), (Answers{"100$", "0$"}));  // the customer's own note

    std::string log = apm_log("bill_polling=100\n");
    EXPECT_NE(log.find("]: ruva_process_shared_apm: VELTO_APM_ALLOW unset: cash commands taken "
                       "from 127.0.0.1 only\n"),
              std::string::npos);
    std::size_t refusals = occurrences(log, "refused a command from: 127.0.0.2:");
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(refusals, 3u);
    EXPECT_EQ(log.find("udp=return_change:500"), std::string::npos);
}

// VELTO_APM_ALLOW names the boards that command the cash machine; anyone else, this
// board included, is refused; a value that names no address ends the start-up.
TEST_F(ServiceTest, AllowListNamesTheCommandingBoards) {
    setenv("VELTO_APM_ALLOW", "192.0.2.9,127.0.0.2", 1);
    start(false, true);
    EXPECT_TRUE(ask("paid_dollar$", 0).empty());
    UdpPeer board{"127.0.0.2", 0};
    board.send_text_to("127.0.0.1", 3001, "paid_dollar$");
    ASSERT_TRUE(board.wait_count(1, 3000ms));
    EXPECT_EQ(board.received()[0].text(), "0$");
    EXPECT_TRUE(
        apm_logged("ruva_process_shared_apm: cash commands taken from "
                   "192.0.2.9,127.0.0.2\n"));
    apm.reset();

    velto_sim::PmsListener pms(velto_sim::PmsListener::kApmRolePort);
    for (const char *bad : {"10.0.0", "127.0.0.1,", "127.0.0.1;10.0.0.2", "kiosk"}) {
        setenv("VELTO_APM_ALLOW", bad, 1);
        apm.reset(new ApmRoleProcess({"", coin.path(), false, nullptr}));
        ASSERT_TRUE(apm->ready());
        EXPECT_EQ(apm->wait_exit(5000ms), 255) << bad;
        EXPECT_TRUE(apm_logged(std::string("ruva_process_shared_apm: VELTO_APM_ALLOW='") + bad +
                               "' is not a list of at most 16 IPv4 addresses\n"))
            << bad;
    }
    EXPECT_TRUE(
        velto_test::wait_until([&] { return pms.with_flag("message").size() >= 4; }, 2000ms));
    unsetenv("VELTO_APM_ALLOW");
}

// The settings file names the commanding boards as the environment does.
TEST_F(ServiceTest, AllowListFromTheSettingsFile) {
    unsetenv("VELTO_APM_ALLOW");
    std::ofstream(root.file("config/velto.conf"))
        << "# the kiosk's board\nVELTO_APM_ALLOW=127.0.0.2\n";
    start(false, true);
    EXPECT_TRUE(ask("paid_dollar$", 0).empty());
    UdpPeer board{"127.0.0.2", 0};
    board.send_text_to("127.0.0.1", 3001, "paid_dollar$");
    ASSERT_TRUE(board.wait_count(1, 3000ms));
    EXPECT_EQ(board.received()[0].text(), "0$");
    EXPECT_TRUE(apm_logged("ruva_process_shared_apm: cash commands taken from 127.0.0.2\n"));
}

// A change peer that is no address ends the cash machine when its service loop starts
// (logged with where it was set, reported to the PMS, status 255), rather than leaving it
// up with every change request refused.
TEST_F(ServiceTest, MalformedChangePeerEndsTheCashMachine) {
    velto_sim::PmsListener pms(velto_sim::PmsListener::kApmRolePort);
    const std::string conf = root.file("config/velto.conf");
    struct Case {
        const char *env;   // VELTO_APM_CHANGE_HOST in the environment, or null
        const char *file;  // velto.conf, or null
        std::string where;
        const char *value;
    };
    const Case cases[] = {
        {"10.0.0", nullptr, "environment", "10.0.0"},
        {nullptr, "VELTO_APM_CHANGE_HOST=127.0.0.1:99999\n", conf + " line 1", "127.0.0.1:99999"},
    };
    for (const Case &c : cases) {
        if (c.env != nullptr) setenv("VELTO_APM_CHANGE_HOST", c.env, 1);
        if (c.file != nullptr) std::ofstream(conf) << c.file;
        apm.reset(new ApmRoleProcess({"", coin.path(), false, nullptr}));
        ASSERT_TRUE(apm->ready());
        EXPECT_EQ(apm->wait_exit(5000ms), 255) << c.value;
        const std::string what = std::string("VELTO_APM_CHANGE_HOST='") + c.value +
                                 "' is not an IPv4 host address with an optional :port "
                                 "(1-65535)\n";
        EXPECT_TRUE(apm_logged("settings: " + c.where + ": " + what)) << c.value;
        EXPECT_TRUE(apm_logged("ruva_process_shared_apm: " + what)) << c.value;
        unsetenv("VELTO_APM_CHANGE_HOST");
    }
    EXPECT_TRUE(
        velto_test::wait_until([&] { return pms.with_flag("message").size() >= 2; }, 2000ms));
}

// Commands are chosen by their exact word: answers, late answers and texts that only
// contain a command word are logged and ignored, never served or answered.
TEST_F(ServiceTest, OnlyExactCommandWordsAreServed) {
    start(true, true);
    for (const char *text :
         {"return_change_ok:3:0:0:0:0$", "enable_payment_ok$", "disable_payment_err$",
          "xpaid_dollar$", "paid_dollars$", "return_change:3abc$", "return_http_change:1x:30$"}) {
        EXPECT_TRUE(ask(text, 0).empty()) << text;
    }
    EXPECT_FALSE(bill.is_enabled());
    EXPECT_EQ(ask("return_change:99999999$", 1), (Answers{"return_change_err$"}));
    std::string log = apm_log("return_change err: amount 99999999 too large\n");
    EXPECT_NE(log.find("]: ruva_process_shared_apm: not a command, ignored: "
                       "return_change_ok:3:0:0:0:0\n"),
              std::string::npos);
    EXPECT_EQ(log.find("ruva_return_change: changes=3\n"), std::string::npos);
}

// A change peer that answers after the wait: the kiosk hears "return_change_unknown$"
// (coins may have come out: never "err", which says nothing was paid), the late "ok" is
// reported to the PMS once it comes and never served as a new request; the kiosk's
// request that came during the wait is served after it.
TEST_F(ServiceTest, ChangeWaitKeepsKioskRequestsAndReportsTheLateAnswer) {
    velto_sim::ApmPeer change_peer(0);
    change_peer.answer("return_change",
                       {velto_sim::Reply("return_change_ok:3:0:0:0:0$").after(2600ms)});
    velto_sim::PmsListener pms(velto_sim::PmsListener::kApmRolePort);
    std::string setting = "127.0.0.1:" + std::to_string(change_peer.port());
    setenv("VELTO_APM_CHANGE_HOST", setting.c_str(), 1);
    start(false, true);

    kiosk.clear();
    kiosk.send_text_to("127.0.0.1", 3001, "return_change:5$");
    std::this_thread::sleep_for(500ms);
    kiosk.send_text_to("127.0.0.1", 3001, "paid_dollar$");
    ASSERT_TRUE(kiosk.wait_count(2, 8000ms));
    ASSERT_TRUE(change_peer.wait_idle(4000ms));
    std::this_thread::sleep_for(500ms);
    Answers got;
    for (const auto &d : kiosk.received()) got.push_back(d.text());
    EXPECT_EQ(got, (Answers{"return_change_unknown$", "0$"}));
    EXPECT_EQ(change_peer.requests(), (Answers{"return_change:5$"}));
    EXPECT_TRUE(
        apm_logged("[M]: ruva_process_shared_apm: late answer: "
                   "return_change_ok:3:0:0:0:0\n"));
    EXPECT_TRUE(velto_test::wait_until(
        [&] {
            for (const auto &r : pms.reports())
                if (r.find("'messages':'apm_late_answer: return_change_ok:3:0:0:0:0'") !=
                    std::string::npos)
                    return true;
            return false;
        },
        2000ms));
}

// Money at the last moment: a note still in escrow when the payment ends goes back to
// the customer, and a coin the disable exchange read is answered before its "ok"; the
// next customer is credited with neither.
TEST_F(ServiceTest, LastMomentMoneyBelongsToThePaymentThatEnds) {
    start(true, true);
    ASSERT_EQ(ask("enable_payment$", 2).size(), 2u);
    bill.insert(100);
    coin.insert(10);
    velto_test::settle(100);
    EXPECT_EQ(ask("disable_payment$", 3),
              (Answers{"disable_payment_ok$", "10$", "disable_payment_ok$"}));
    EXPECT_TRUE(velto_test::wait_until([&] { return !bill.returned().empty(); }, 1000ms));
    EXPECT_EQ(bill.returned(), (std::vector<std::uint8_t>{BillAcceptorSim::kNote100}));
    EXPECT_TRUE(bill.stacked().empty());

    ASSERT_EQ(ask("enable_payment$", 2).size(), 2u);
    EXPECT_EQ(ask("paid_dollar$", 1), (Answers{"0$"}));
    EXPECT_TRUE(bill.stacked().empty());
    EXPECT_TRUE(apm_logged("bill_disable: note of NT$100 in escrow returned\n"));
    EXPECT_TRUE(apm_logged("coin_disable: coin_polling(coin)=10\n"));
}

// ---------------------------------------------------------------------------
// The kiosk side's entries against a scripted cash machine.
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Change from the kiosk's own hoppers, with the PMS report of a failure.
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Diagnostics
// ---------------------------------------------------------------------------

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
    EXPECT_EQ(ruva_param_test("", "", "", "", "", 0, nullptr, nullptr, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "paymentmethod=\nstayortogo=\norderid=\norderdate=\nordertime=\n"
              "totalitemcounts=0\ntotalprice=0\ndiscountamount=0\nfinaltotal=0\n");
}

TEST(CashDiagnostics, RawExchangeWithTheFiveDollarHopper) {
    velto_sim::DataRoot root;
    velto_test::clear_log();
    EXPECT_EQ(ruva_test(), 0);  // port never opened
    EXPECT_TRUE(logged("hopper_enter_mode: status=0\n"));

    velto_sim::HopperSim hopper;
    char path[64];
    std::snprintf(path, sizeof path, "%s", hopper.path().c_str());
    ASSERT_EQ(hopper_init(&Comport_hopper5, path), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ruva_test(), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("rx_len=1 rx_data[0] = 00\n"), std::string::npos) << out;
    EXPECT_EQ(hopper.received(), (velto_sim::Bytes{0x70, 0x72}));
    EXPECT_TRUE(logged("hopper_enter_mode: status=1\n"));
}

}  // namespace
