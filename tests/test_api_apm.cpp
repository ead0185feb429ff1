// The cash machine's entry (ruva_process_shared_apm): what it does with the bill and
// coin acceptors when the kiosk asks it to switch them or to report money, in a process
// of its own with the acceptor models.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cash_machine_test.h"
#include "cash_support.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/pms_listener.h"

namespace {

using namespace std::chrono_literals;
using velto_sim::BillAcceptorSim;
using velto_test::Answers;
using velto_test::ServiceTest;

// A bill acceptor that start-up left not ready: the switch answers its error at once
// (no ten tries), the coin acceptor goes on serving, and nothing reaches the bill line.
TEST_F(ServiceTest, AcceptorNotReadySinceStartUpFailsAtOnceAndTheOtherServes) {
    apm.reset(new velto_test::ApmRoleProcess({"!" + bill.path(), coin.path(), false, nullptr}));
    ASSERT_TRUE(apm->ready());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("enable_payment$", 2), (Answers{"enable_payment_err$", "enable_payment_ok$"}));
    EXPECT_LT(velto_test::ms_since(t0), velto_test::upper_ms(3000));
    EXPECT_TRUE(coin.is_enabled());
    coin.insert(10);
    velto_test::settle(100);
    EXPECT_EQ(ask("paid_dollar$", 2), (Answers{"10$", "0$"}));
    EXPECT_EQ(ask("disable_payment$", 2), (Answers{"disable_payment_err$", "disable_payment_ok$"}));
    EXPECT_TRUE(bill.received().empty());
    EXPECT_TRUE(apm_logged("bill_enable: not ready since start-up\n"));
}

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

// A note the cash machine hands back (anything but NT$100 in a poll, a note left in
// escrow at a switch) went back to the customer: logged and reported to the PMS with its
// value, or its code when the kiosk does not know the note.
TEST_F(ServiceTest, HandedBackNotesAreLoggedAndReported) {
    velto_sim::PmsListener pms(velto_sim::PmsListener::kApmRolePort);
    start(true, false);
    ASSERT_EQ(ask("enable_payment$", 1), (Answers{"enable_payment_ok$"}));
    struct Row {
        std::uint8_t code;
        const char *log;
        const char *report;
    };
    const Row rows[] = {
        {BillAcceptorSim::kNote500, "bill_polling: note of NT$500 returned\n",
         "apm_note_returned: amount=500"},
        {BillAcceptorSim::kNote1000, "bill_polling: note of NT$1000 returned\n",
         "apm_note_returned: amount=1000"},
        {0x47, "bill_polling: note of unknown kind (code 47) returned\n",
         "apm_note_returned: code=47"},
    };
    std::vector<std::uint8_t> returned;
    for (const Row &row : rows) {
        bill.insert_code(row.code);
        velto_test::settle(100);
        EXPECT_EQ(ask("paid_dollar$", 1), (Answers{"0$"})) << row.log;
        returned.push_back(row.code);
        EXPECT_TRUE(velto_test::wait_until([&] { return bill.returned() == returned; }, 1000ms));
        EXPECT_TRUE(apm_logged(row.log)) << row.log;
    }
    // A NT$100 note is taken, and one left in escrow at the disable is handed back.
    bill.insert(100);
    velto_test::settle(100);
    EXPECT_EQ(ask("paid_dollar$", 2), (Answers{"100$", "0$"}));
    bill.insert(100);
    velto_test::settle(100);
    EXPECT_EQ(ask("disable_payment$", 1), (Answers{"disable_payment_ok$"}));
    EXPECT_TRUE(apm_logged("bill_disable: note of NT$100 in escrow returned\n"));
    EXPECT_EQ(bill.stacked_value(), 100);

    std::vector<std::string> expected;
    for (const Row &row : rows) expected.push_back(row.report);
    expected.push_back("apm_note_returned: amount=100");
    std::vector<std::string> got;
    velto_test::wait_until(
        [&] {
            got.clear();
            for (const std::string &r : pms.reports()) {
                const std::size_t at = r.find("'messages':'apm_note_returned: ");
                if (at != std::string::npos)
                    got.push_back(r.substr(at + 12, r.size() - at - 12 - 2));  // to the "'}"
            }
            return got.size() >= expected.size();
        },
        3000ms);
    EXPECT_EQ(got, expected);
}

}  // namespace
