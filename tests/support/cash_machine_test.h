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

}  // namespace velto_test

#endif
