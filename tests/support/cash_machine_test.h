// The cash machine (APM role) under test: its service loop in a process of its own
// (apm_role.h) with the bill and coin acceptor models, driven by a plain UDP peer playing
// the kiosk side. Shared by the tests of the cash machine's entry and of its service.
#ifndef VELTO_TEST_CASH_MACHINE_TEST_H
#define VELTO_TEST_CASH_MACHINE_TEST_H

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apm_role.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/bill_acceptor.h"
#include "velto_sim/coin_acceptor.h"
#include "velto_sim/udp_peer.h"

namespace velto_test {

using namespace std::chrono_literals;
using velto_sim::BillAcceptorSim;
using velto_sim::CoinAcceptorSim;
using velto_sim::UdpPeer;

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

// A normal cash payment from the kiosk side (this process, init_udp done) against the
// cash machine with both acceptors: enable, a NT$100 note and a NT$10 coin taken in by
// amount queries until two in a row are 0, disable, and the next customer's enable.
// Returns the kiosk side's log lines that speak of a late answer (none expected).
inline std::vector<std::string> late_lines_of_a_normal_payment(BillAcceptorSim &bill,
                                                               CoinAcceptorSim &coin) {
    clear_log();
    EXPECT_EQ(ruva_enable_payment(), 0);
    EXPECT_TRUE(wait_until([&] { return bill.is_enabled() && coin.is_enabled(); }, 5000ms));
    bill.insert(100);
    coin.insert(10);
    int taken = 0;
    int zeros = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && (taken < 110 || zeros < 2)) {
        const int v = ruva_paid_dollar();
        taken += v;
        zeros = v > 0 ? 0 : zeros + 1;
    }
    EXPECT_EQ(taken, 110);
    EXPECT_EQ(ruva_disable_payment(), 0);
    EXPECT_TRUE(wait_until([&] { return !coin.is_enabled(); }, 5000ms));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ruva_enable_payment(), 0);  // the next customer's
    std::vector<std::string> late;
    for (const std::string &m : log_messages()) {
        if (m.find("late") != std::string::npos) late.push_back(m);
    }
    return late;
}

}  // namespace velto_test

#endif
