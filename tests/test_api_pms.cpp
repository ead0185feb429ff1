// The PMS report entries for C hosts: the reports the PMS listener on 127.0.0.1:3001
// receives, a message text that the entry must not change (a string literal in read-only
// memory), and the -1 a host gets when no report could go out.
#include <cstdio>
#include <string>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/pms_listener.h"

namespace {

using namespace std::chrono_literals;

class PmsEntries : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(init_udp(), 1);
        std::snprintf(myip, sizeof myip, "%s", "192.0.2.7");
    }

    // The messages field of the one message report expected next.
    std::string next_report() {
        if (!pms.wait_count(seen_ + 1, 2s)) return "<no datagram>";
        return pms.reports()[seen_++];
    }

    velto_sim::PmsListener pms;
    std::size_t seen_ = 0;
};

std::string messages_field(const std::string &report) {
    const std::string key = "'messages':'";
    std::size_t a = report.find(key);
    if (a == std::string::npos || report.size() < a + key.size() + 2) return "<none>";
    a += key.size();
    return report.substr(a, report.size() - a - 2);  // up to the closing quote and brace
}

TEST_F(PmsEntries, MessageFromAStringLiteralIsSentWithoutItsNewline) {
    // The literal sits in read-only memory: an entry that shortened it in place would
    // crash here.
    ASSERT_EQ(ruva_send_pms_message("printer_init: error\n"), 0);
    EXPECT_EQ(messages_field(next_report()), "printer_init: error");

    // A text longer than a report carries: the same first 913 characters as the C++
    // sender sends from a writable buffer.
    std::string long_text(2000, 'x');
    long_text[912] = 'E';
    long_text[913] = 'Z';
    ASSERT_EQ(ruva_send_pms_message(long_text.c_str()), 0);
    EXPECT_EQ(messages_field(next_report()), std::string(912, 'x') + "E");
    std::string writable = long_text;
    ASSERT_GT(send_pms_message(&writable[0]), 0);
    EXPECT_EQ(messages_field(next_report()), std::string(912, 'x') + "E");
}

TEST_F(PmsEntries, CountersAndPaymentReachThePms) {
    ASSERT_EQ(ruva_send_pms_receipt_count(5), 0);
    EXPECT_EQ(next_report(), "{'flag':'receiptcounter','receipt':'5','ip':'192.0.2.7'}");
    ASSERT_EQ(ruva_send_pms_hopper_count(3, 0, 12, 7), 0);
    EXPECT_EQ(next_report(),
              "{'flag':'hoppercounter','h50':'3','h10':'0','h5':'12','h1':'7','ip':'192.0.2.7'}");
    ASSERT_EQ(ruva_send_pms_payment(), 0);
    std::string payment = next_report();
    EXPECT_EQ(payment.rfind("{'flag':'payment','station_name':'APM','time':'", 0), 0u) << payment;
    EXPECT_NE(payment.find("'ip':'192.0.2.7'}"), std::string::npos) << payment;
}

TEST_F(PmsEntries, AFailedSendIsMinusOne) {
    const int sock = server_sockfd;
    server_sockfd = -1;  // the endpoint gone
    EXPECT_EQ(ruva_send_pms_message("lost\n"), -1);
    EXPECT_EQ(ruva_send_pms_receipt_count(1), -1);
    EXPECT_EQ(ruva_send_pms_hopper_count(1, 2, 3, 4), -1);
    EXPECT_EQ(ruva_send_pms_payment(), -1);
    server_sockfd = sock;
    EXPECT_EQ(ruva_send_pms_message(nullptr), -1);
    EXPECT_FALSE(pms.wait_count(1, 300ms));
}

// Before a start-up entry has set up the endpoint there is nowhere to send to.
TEST(PmsEntriesBeforeStartUp, AreRefusedAndSendNothing) {
    velto_sim::PmsListener pms;
    EXPECT_EQ(ruva_send_pms_message("early\n"), -1);
    EXPECT_EQ(ruva_send_pms_receipt_count(1), -1);
    EXPECT_EQ(ruva_send_pms_hopper_count(1, 2, 3, 4), -1);
    EXPECT_EQ(ruva_send_pms_payment(), -1);
    EXPECT_FALSE(pms.wait_count(1, 300ms));
}

}  // namespace
