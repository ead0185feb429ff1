// The card terminal entries against the terminal model: approved payments filed under
// the data root, declined, silent, corrupt and stale answers, result files that cannot
// be written, and the send-only commands. (Own network namespaces: what the operator
// must know is reported to the PMS on 127.0.0.1:3001.)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cash_support.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/edc_sim.h"
#include "velto_sim/pms_listener.h"

namespace {

using std::chrono::milliseconds;
using velto_sim::Bytes;
using velto_sim::EdcSim;
using velto_sim::PmsListener;

bool contains(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

class EpayEntryTest : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        velto_sim::DevicePaths d;
        d.epay = edc.path();
        root.write_config(d);
        init_config();
        ASSERT_EQ(epay_init(&Comport_epay), 1);
        char day[24];
        get_time_yymmdd(day);
        today = day;
    }

    // Every file under the data root's epay folder.
    std::vector<std::string> epay_files() {
        std::vector<std::string> files;
        for (auto &e : std::filesystem::recursive_directory_iterator(root.file("epay"))) {
            if (e.is_regular_file()) files.push_back(e.path().string());
        }
        return files;
    }

    // The kiosk's bytes after its (single) request frame.
    Bytes after_request() {
        Bytes rx = edc.received();
        for (std::size_t k = 0; k + 1 < rx.size(); ++k) {
            if (rx[k] == 0x03) return Bytes(rx.begin() + static_cast<long>(k) + 2, rx.end());
        }
        return {};
    }

    // The PMS's message reports, waiting up to a second for at least n of them.
    static std::vector<std::string> pms_messages(PmsListener &pms, std::size_t n) {
        pms.wait_count(n, milliseconds(1000));
        std::vector<std::string> out;
        for (const auto &d : pms.with_flag("message")) out.push_back(d.text());
        return out;
    }

    std::string today;
    EdcSim edc;
};

TEST_F(EpayEntryTest, ApprovedPaymentIsFiledOnceUnderTheNameStem) {
    char name[] = "A 1";
    testing::internal::CaptureStdout();
    int r = ruva_paid_epay(22, 150, name);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(r, 0) << out;

    // The request: a type-22 payment of NT$150.
    auto recs = edc.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].substr(0, 2), "22");
    EXPECT_EQ(recs[0].substr(33, 12), "000000015000");

    // The answer, exactly as received, in epay/<today>/AX1_22_0000.dat.
    std::string rel = "epay/" + today + "/AX1_22_0000.dat";
    std::string content = root.read(rel);
    EXPECT_EQ(content.size(), 600u);
    EXPECT_EQ(content, edc.last_response());
    EXPECT_EQ(content.substr(78, 4), "0000");
    EXPECT_EQ(epay_files().size(), 1u);

    // The kiosk acknowledged the response with 06 06, exactly once.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(after_request(), (Bytes{0x06, 0x06}));
    EXPECT_EQ(edc.kiosk_acks(), 1);
    EXPECT_EQ(edc.line_check(), EdcSim::LineCheck::SevenEven);

    EXPECT_TRUE(contains(out, "==> Wait Rsp from EDC...\n\tSet Timeout:[30] secs\n"));
    EXPECT_TRUE(contains(out, "rtn=[1] CurLen:[603]\n"));
}

// A second and a third approval under the same name on the same day never replace the
// first one's file, which keeps its documented name: each takes the next copy name, and
// ruva_card_payment names it. A ".partial" kept from an earlier payment that could not be
// filed whole is never reused either.
TEST_F(EpayEntryTest, ResultFilesAreNeverReplaced) {
    const std::string dir = root.file("epay/" + today) + "/";
    char name[] = "A 1";
    ASSERT_EQ(ruva_paid_epay(22, 150, name), 0);
    const std::string first = edc.last_response();

    velto_card_result out{};
    ASSERT_EQ(ruva_card_payment(22, 160, name, nullptr, &out), VELTO_OK);
    EXPECT_EQ(out.outcome, VELTO_OK);
    EXPECT_STREQ(out.result_code, "0000");
    EXPECT_EQ(out.filed, 1);
    EXPECT_EQ(out.path, dir + "AX1_22_0000_2.dat");
    EXPECT_EQ(velto_test::read_file(out.path), edc.last_response());
    EXPECT_EQ(root.read("epay/" + today + "/AX1_22_0000.dat"), first);

    // An unfinished file of an earlier payment under the next copy name.
    std::ofstream(dir + "AX1_22_0000_3.dat.partial") << "kept";
    char text[] = "plate";
    ASSERT_EQ(ruva_paid_epay2(22, text, 170, name), 0);
    EXPECT_EQ(velto_test::read_file(dir + "AX1_22_0000_3.dat.partial"), "kept");
    EXPECT_EQ(velto_test::read_file(dir + "AX1_22_0000_4.dat"), edc.last_response());
    EXPECT_EQ(epay_files().size(), 4u);
    EXPECT_EQ(root.read("epay/" + today + "/AX1_22_0000.dat"), first);
}

TEST_F(EpayEntryTest, PaymentWithTextCarriesTheText) {
    char text[] = "Plate ABC-1234";
    char name[] = "T1";
    ASSERT_EQ(ruva_paid_epay2(22, text, 60, name), 0);
    auto recs = edc.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].substr(399, 150), std::string("Plate ABC-1234") + std::string(136, ' '));
    EXPECT_EQ(root.read("epay/" + today + "/T1_22_0000.dat").size(), 600u);
}

struct FailCase {
    const char *name;
    std::function<void(EdcSim &)> setup;
    const char *line;  // the console line of the failure
    int outcome;       // what ruva_card_payment says
    const char *result_code;
};

void PrintTo(const FailCase &c, std::ostream *os) {
    *os << c.name;
}

class EpayEntryFailTest : public EpayEntryTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(EpayEntryFailTest, FailedPaymentLeavesNoFile) {
    const FailCase &c = GetParam();
    c.setup(edc);
    char name[] = "P 7";
    testing::internal::CaptureStdout();
    int r = ruva_paid_epay(22, 80, name);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(contains(out, c.line)) << out;
    EXPECT_TRUE(epay_files().empty());

    // The same payment through the entry that says why.
    c.setup(edc);
    velto_card_result res;
    std::memset(&res, 'x', sizeof res);
    testing::internal::CaptureStdout();
    r = ruva_card_payment(22, 80, name, nullptr, &res);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.outcome) << out;
    EXPECT_EQ(res.outcome, c.outcome);
    EXPECT_STREQ(res.result_code, c.result_code);
    EXPECT_EQ(res.filed, 0);
    EXPECT_STREQ(res.path, "");
    EXPECT_TRUE(contains(out, c.line)) << out;
    EXPECT_TRUE(epay_files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EpayEntryFailTest,
    ::testing::Values(
        FailCase{"declined", [](EdcSim &e) { e.result_code("0051"); }, "\ttransaction error\n",
                 VELTO_CARD_DECLINED, "0051"},
        FailCase{"declined_with_unprintable_code", [](EdcSim &e) { e.result_code("05\x01'"); },
                 "\ttransaction error\n", VELTO_CARD_DECLINED, "05??"},
        FailCase{"four_corrupt_answers", [](EdcSim &e) { e.data_length(100).bad_lrc(4); },
                 "\terror data\n", VELTO_CARD_LINK_ERROR, ""},
        FailCase{"too_short_for_a_result", [](EdcSim &e) { e.result_code("0000").data_length(80); },
                 "\ttransaction error\n", VELTO_CARD_LINK_ERROR, ""},
        FailCase{"request_not_acknowledged", [](EdcSim &e) { e.ack_style(EdcSim::AckStyle::None); },
                 "PutReq failes\n", VELTO_CARD_LINK_ERROR, ""},
        // Over-long input, then nothing more waiting: no answer of this payment's.
        FailCase{"over_long_answer", [](EdcSim &e) { e.data_length(601); },
                 "\tpass 30 secs no response!\n", VELTO_CARD_TIMED_OUT, ""}),
    [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

// A declined payment's result code reaches the log and the PMS, from the old entries and
// the new one alike.
TEST_F(EpayEntryTest, DeclineCodeIsLoggedAndReported) {
    ASSERT_EQ(init_udp(), 1);
    PmsListener pms;
    edc.result_code("0051");
    char name[] = "D";
    char text[] = "plate";
    EXPECT_EQ(ruva_paid_epay(22, 80, name), -1);
    EXPECT_EQ(ruva_paid_epay2(22, text, 90, name), -1);
    EXPECT_EQ(ruva_card_payment(22, 100, "D", "plate", nullptr), VELTO_CARD_DECLINED);
    const char *lines[] = {"ruva_paid_epay: declined: amount=80 result=0051",
                           "ruva_paid_epay2: declined: amount=90 result=0051",
                           "ruva_card_payment: declined: amount=100 result=0051"};
    auto m = pms_messages(pms, 3);
    ASSERT_EQ(m.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(velto_test::logged(std::string(lines[i]) + "\n")) << lines[i];
        EXPECT_TRUE(contains(m[i], std::string("'messages':'") + lines[i] + "'}")) << m[i];
    }
    EXPECT_EQ(edc.records()[2].substr(399, 5), "plate");
    EXPECT_TRUE(epay_files().empty());
}

// Over-long input ends the first wait with -3; the retry with a zero budget finds nothing
// more waiting and the payment fails at once. For a type other than 22 the wait's budget
// and the failure line name 65 s.
TEST_F(EpayEntryTest, OverLongAnswerRetriesWithZeroBudgetAndFails) {
    edc.data_length(601);
    char name[] = "L";
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    int r = ruva_paid_epay(23, 80, name);
    long long ms = velto_test::ms_since(t0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    EXPECT_LT(ms, velto_test::upper_ms(5000));
    EXPECT_TRUE(contains(out, "\tSet Timeout:[65] secs\n\tWait Rsp in 65.0 secs...\n")) << out;
    EXPECT_TRUE(contains(out, "rtn=[-3] CurLen:[603]\n")) << out;
    EXPECT_TRUE(contains(out, "\tWait Rsp in 0.0 secs...\n")) << out;
    EXPECT_TRUE(contains(out, "rtn=[0] CurLen:[0]\n\tpass 65 secs no response!\n")) << out;
    EXPECT_TRUE(epay_files().empty());
}

// Real time, once: a terminal that acknowledges, answers 5 s later with a stale approval
// for another amount (acknowledged, logged, reported, not taken) and then stays silent.
// The payment fails when the 30 s budget of the first wait is used up: the stale answer
// does not restart it.
TEST_F(EpayEntryTest, StaleApprovalThenSilenceFailsAfter30Seconds) {
    ASSERT_EQ(init_udp(), 1);
    PmsListener pms;
    edc.respond_after(milliseconds(5000)).stale_response_first(1, false);
    char name[] = "S";
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    int r = ruva_paid_epay(22, 80, name);
    long long ms = velto_test::ms_since(t0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    EXPECT_GE(ms, 30000);
    EXPECT_LT(ms, velto_test::upper_ms(33000));
    EXPECT_TRUE(contains(out, "\t-> TimeOut\nrtn=[0] CurLen:[0]\n\tpass 30 secs no response!\n"))
        << out;
    EXPECT_TRUE(epay_files().empty());
    EXPECT_EQ(edc.responses_sent(), 1);
    EXPECT_EQ(edc.kiosk_acks(), 1);  // the stale answer was acknowledged as the link needs
    const char line[] =
        "ruva_paid_epay: response for another amount ignored: amount=000000000100 "
        "result=0000 requested=000000008000\n";
    EXPECT_TRUE(velto_test::logged(line));
    auto m = pms_messages(pms, 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(
        contains(m[0], std::string("'messages':'") + std::string(line, sizeof line - 2) + "'}"))
        << m[0];
}

// A stale approval first, then the matching one: the payment is the matching answer,
// filed as such; the stale one is acknowledged, logged and reported.
TEST_F(EpayEntryTest, StaleApprovalIsSkippedForTheMatchingOne) {
    ASSERT_EQ(init_udp(), 1);
    PmsListener pms;
    edc.stale_response_first(1);
    char name[] = "M";
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(ruva_paid_epay(22, 150, name), 0);
    EXPECT_LT(velto_test::ms_since(t0), velto_test::upper_ms(5000));
    auto rsps = edc.responses();
    ASSERT_EQ(rsps.size(), 2u);
    EXPECT_EQ(rsps[0].substr(33, 12), "000000000100");
    EXPECT_EQ(rsps[1].substr(33, 12), "000000015000");
    EXPECT_EQ(root.read("epay/" + today + "/M_22_0000.dat"), rsps[1]);
    EXPECT_EQ(epay_files().size(), 1u);
    EXPECT_TRUE(edc.wait_kiosk_acks(2, milliseconds(1000)));
    auto m = pms_messages(pms, 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(contains(m[0], "response for another amount ignored: amount=000000000100")) << m[0];
}

// What terminals may send in the fields the kiosk does not compare: an amount field that
// is blank or not a number, a type code other than the request's (the file is named
// after the answer's). Each is this payment's approval.
TEST_F(EpayEntryTest, AmountFieldWithoutANumberAndOtherTypeCodeAreTaken) {
    struct Case {
        const char *amount_field;
        const char *type;
        const char *file;
    };
    for (Case c :
         {Case{"            ", "22", "B_22_0000.dat"}, Case{"ABCDEFGHIJKL", "22", "B_22_0000.dat"},
          Case{"0000001500 0", "22", "B_22_0000.dat"},
          Case{"000000015000", "23", "B_23_0000.dat"}}) {
        edc.response_amount_field(c.amount_field).response_type(c.type);
        char name[] = "B";
        EXPECT_EQ(ruva_paid_epay(22, 150, name), 0) << c.amount_field << "/" << c.type;
        EXPECT_EQ(root.read("epay/" + today + "/" + c.file).substr(33, 12), c.amount_field);
        std::filesystem::remove_all(root.file("epay/" + today));
    }
    EXPECT_EQ(edc.responses_sent(), 4);
}

TEST_F(EpayEntryTest, RefusedBeforeAnythingIsSent) {
    char text[] = "x";
    char name[] = "N";
    // Name stems that would put the result file outside its day folder, or hide it.
    for (const char *stem : {"../x", ".x", "a/b", "/x", ".", ".."}) {
        std::string s = stem;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ruva_paid_epay(22, 100, &s[0]), -1) << stem;
        EXPECT_EQ(ruva_paid_epay2(22, text, 100, &s[0]), -1) << stem;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "\tresult file name refused\n\tresult file name refused\n");
    }
    std::string long_name(300, 'n');
    testing::internal::CaptureStdout();
    EXPECT_EQ(ruva_paid_epay2(30, text, 100, name), -1);  // only type 22 takes a text
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ruva_paid_epay(22, 100, &long_name[0]), -1);  // path of 300+ characters
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\tresult file path too long\n");
    EXPECT_EQ(ruva_paid_epay(22, 100, nullptr), -1);
    EXPECT_EQ(ruva_paid_epay(100, 100, name), -1);  // type does not fit its field
    EXPECT_EQ(ruva_paid_epay(22, -100, name), -1);  // negative amount
    EXPECT_EQ(ruva_settled(100), -1);
    // The entry that says why: refused, and nothing sent.
    velto_card_result res;
    std::memset(&res, 'x', sizeof res);
    EXPECT_EQ(ruva_card_payment(30, 100, "N", "x", &res), VELTO_CARD_REFUSED);
    EXPECT_EQ(res.outcome, VELTO_CARD_REFUSED);
    EXPECT_STREQ(res.result_code, "");
    EXPECT_STREQ(res.path, "");
    EXPECT_EQ(res.filed, 0);
    for (const char *stem : {"../x", static_cast<const char *>(nullptr), long_name.c_str()})
        EXPECT_EQ(ruva_card_payment(22, 100, stem, nullptr, nullptr), VELTO_CARD_REFUSED);
    EXPECT_EQ(ruva_card_payment(22, -1, "N", nullptr, nullptr), VELTO_CARD_REFUSED);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(edc.received().empty());
    EXPECT_TRUE(epay_files().empty());
}

// The longest name stem that keeps the path below 300 characters is filed.
// (A deep data root keeps the file name itself within the file system's name limit.)
TEST_F(EpayEntryTest, LongestNameStemThatFits) {
    std::string deep = root.file(std::string(120, 'd'));
    std::filesystem::create_directories(deep + "/epay");
    setenv("VELTO_DATA_ROOT", deep.c_str(), 1);
    std::string dir = deep + "/epay/" + today + "/";
    std::size_t room = 299 - dir.size() - std::string("_22_0000.dat").size();
    std::string stem(room, 'm');
    ASSERT_EQ(ruva_paid_epay(22, 10, &stem[0]), 0);
    EXPECT_EQ(velto_test::read_file(dir + stem + "_22_0000.dat").size(), 600u);
    std::string longer(room + 1, 'm');
    edc.clear_received();
    EXPECT_EQ(ruva_paid_epay(22, 10, &longer[0]), -1);
    EXPECT_TRUE(edc.received().empty());
}

// Once the terminal approved and the answer was acknowledged the card is charged: a
// result file that cannot be created (here a plain file where a folder should be) still
// gives 0, and the log and the PMS say which payment was not filed.
TEST_F(EpayEntryTest, ApprovedPaymentWhoseFileCannotBeCreatedIsStillPaid) {
    ASSERT_EQ(init_udp(), 1);
    PmsListener pms;
    for (std::string blocked : {"epay/" + today, std::string("epay")}) {
        std::filesystem::remove_all(root.file("epay"));
        std::filesystem::create_directories(root.file("epay"));
        std::filesystem::remove_all(root.file(blocked));
        std::ofstream(root.file(blocked)) << "x";
        velto_test::clear_log();
        char name[] = "F";
        testing::internal::CaptureStdout();
        int r = ruva_paid_epay(22, 10, name);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, 0) << blocked;
        std::string path = root.file("epay/" + today) + "/F_22_0000.dat";
        EXPECT_TRUE(contains(out, "\tOpen " + path + ".partial error!\n")) << out;
        std::string line = "ruva_paid_epay: NT$10 approved, but result file " + path +
                           " could not be created: Not a directory\n";
        EXPECT_TRUE(velto_test::logged(line)) << blocked;
        EXPECT_TRUE(edc.wait_kiosk_acks(1, milliseconds(1000)));
        edc.clear_received();
    }
    auto m = pms_messages(pms, 2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(contains(m[1], "'messages':'ruva_paid_epay: NT$10 approved, but result file "))
        << m[1];
}

// A result file that cannot be written whole (here a file size limit, as on a full disk)
// is kept under a ".partial" name, never removed and never passed off as the result file;
// the payment itself went through.
TEST_F(EpayEntryTest, PartlyWrittenResultFileIsKeptAsPartial) {
    PmsListener pms;
    const std::string kept = root.file("epay/" + today) + "/W_22_0000.dat.partial";
    int status = velto_test::run_in_child([&kept] {
        if (init_udp() != 1) _exit(2);
        rlimit lim{100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::signal(SIGXFSZ, SIG_IGN);
        velto_card_result out{};
        int r = ruva_card_payment(22, 10, "W", nullptr, &out);
        std::fflush(stdout);
        // Approved, not filed whole, and the result names the kept file.
        _exit(r == VELTO_OK && out.filed == 0 && kept == out.path ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string path = root.file("epay/" + today) + "/W_22_0000.dat";
    EXPECT_EQ(epay_files(), std::vector<std::string>{path + ".partial"});
    EXPECT_EQ(velto_test::read_file(path + ".partial"), edc.last_response().substr(0, 100));
    auto m = pms_messages(pms, 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(contains(m[0], "'messages':'ruva_card_payment: NT$10 approved, but result file " +
                                   path + " could not be written whole: File too large; kept as " +
                                   path + ".partial'}"))
        << m[0];
}

struct CommandCase {
    const char *name;
    std::function<int()> entry;
    std::string prefix;  // the record's first characters
};

void PrintTo(const CommandCase &c, std::ostream *os) {
    *os << c.name;
}

class EpayCommandTest : public EpayEntryTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(EpayCommandTest, SendsTheCommandAndReturnsOnAcknowledgement) {
    const CommandCase &c = GetParam();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.entry(), 0);
    EXPECT_LT(velto_test::ms_since(t0), velto_test::upper_ms(1500));
    auto recs = edc.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(recs[0][571], '1');
    EXPECT_EQ(edc.responses_sent(), 0);
    EXPECT_TRUE(after_request().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, EpayCommandTest,
    ::testing::Values(CommandCase{"settle", [] { return ruva_settled(7); }, "5007"},
                      CommandCase{"void", [] { return ruva_paid_void(); },
                                  "30" + std::string(31, ' ') + "000000000000"},
                      CommandCase{"terminate", [] { return ruva_paid_terminated(); },
                                  "70" + std::string(31, ' ') + "000000000000"},
                      CommandCase{"reboot", [] { return ruva_reboot(); },
                                  "81" + std::string(569, ' ') + "1"}),
    [](const ::testing::TestParamInfo<CommandCase> &i) { return std::string(i.param.name); });

TEST_F(EpayEntryTest, UnacknowledgedCommandFails) {
    edc.nak_first(3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ruva_reboot(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(out, "PutReq failes\n"));
    EXPECT_EQ(edc.requests().size(), 3u);
}

// Whatever the terminal sent after a send-only command is drained before the next one.
TEST_F(EpayEntryTest, StaleInputIsDrainedBeforeTheNextCommand) {
    edc.write(Bytes(40, 'Q'));
    std::this_thread::sleep_for(milliseconds(100));
    char name[] = "D";
    testing::internal::CaptureStdout();
    EXPECT_EQ(ruva_paid_epay(22, 10, name), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(out, "\tgot data len=40 [51-51...51-51]\n"));
}

}  // namespace
