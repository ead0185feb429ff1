// The cash machine's service: who may command it, which words it serves, and the change
// requests it forwards to its change peer (and the uploads of special orders), with the
// kiosk's requests that arrive meanwhile; in a process of its own with the acceptor
// models.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cash_machine_test.h"
#include "cash_support.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/apm_peer.h"
#include "velto_sim/change_info_server.h"
#include "velto_sim/pms_listener.h"

namespace {

using namespace std::chrono_literals;
using velto_sim::UdpPeer;
using velto_test::Answers;
using velto_test::ApmRoleProcess;
using velto_test::ServiceTest;

std::size_t occurrences(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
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

// A normal cash payment against the cash machine with both acceptors: the coin
// acceptor's answers to enable and disable and each poll's closing "0$" follow the
// answer that decided their exchange. The kiosk side (this process) logs them as
// trailing answers, never as late ones, which would send a technician to the LAN.
TEST_F(ServiceTest, NormalPaymentLogsNoLateAnswer) {
    start(true, true);
    unsetenv("VELTO_APM_HOST");
    ASSERT_EQ(init_udp(), 1);
    EXPECT_EQ(velto_test::late_lines_of_a_normal_payment(bill, coin), Answers{});
    EXPECT_TRUE(
        velto_test::logged("[M]: send_apm_paid_dollar: trailing answer: enable_payment_ok\n"));
    EXPECT_TRUE(
        velto_test::logged("[M]: send_apm_enable_payment: trailing answer: disable_payment_ok\n"));
    EXPECT_TRUE(velto_test::logged("[M]: send_apm_paid_dollar: trailing answer: 0\n"));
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

}  // namespace
