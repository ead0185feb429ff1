// Deployment settings: velto.conf under the data root and the environment over it. The
// library reads them once per process, so every case runs the library in a program of
// its own (this test program started again), with the file and environment it should
// see: start-up errors naming the file, line and setting; the environment over the file;
// the e-invoice identity on the printed proof copy and in the XML file; the refusals of
// a host that uses the library without a start-up entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

#include "print/big5_labels.h"
#include "print_support.h"
#include "velto_sim/change_info_server.h"

namespace {

using velto_sim::Bytes;
using velto_test::StepBytes;
using velto_test::text_of;

// Set in the started child: "<job>|<report file>|<argument>".
constexpr char kChildEnv[] = "VELTO_TEST_SETTINGS_CHILD";
constexpr int kReturned = 20;  // the job returned (no exit of the library's own)

constexpr char kDefaultKey[] = "A41C9E07D3B85F2610E7C4A9B35D0F82";

void write_report(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string queued_log() {
    std::string all;
    for (const std::string &m : velto_test::log_messages()) all += m;
    return all;
}

// ---------------------------------------------------------------------------
// The jobs a started child runs (see run_child_if_asked).
// ---------------------------------------------------------------------------

// ruva_init_api_test or ruva_init_api with standard output and error in files; the
// report says which entry returned.
void job_init(const std::string &entry, const std::string &report) {
    int o = open((report + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open((report + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(6);
    int r = entry == "main" ? ruva_init_api() : ruva_init_api_test();
    std::fflush(stdout);
    write_report(report, "returned " + std::to_string(r));
    _exit(kReturned);
}

// The XML file of one business invoice.
void job_xml(const std::string &report) {
    char number[] = "SR80717864", code[] = "1234", buyer[] = "24549210";
    generate_xml(number, code, buyer, 425);
    write_report(report, "done");
    _exit(kReturned);
}

// One business invoice on the printer named by config.ini, on 28 August 2019; the report
// holds the random code and the left QR text.
void job_invoice(const std::string &report) {
    velto_test::print_today() = "190828123708000";
    init_config();
    if (printer_init(&Comport_printer) != 1) _exit(5);
    char number[] = "SR80717864", issued[] = "190828123708", buyer[] = "24549210",
         entered[] = "190810102030";
    int sales = -1, tax = -1;
    char code[5] = "", barcode[20] = "", left[78] = "", right[28] = "";
    bool printed = print_invoice(&Comport_printer, number, issued, 425, buyer, entered, &sales,
                                 &tax, code, barcode, left, right);
    write_report(report, std::string(printed ? "1" : "0") + "|" + code + "|" + left);
    _exit(kReturned);
}

// A host that uses the library without a start-up entry, with settings that are not
// sound: every function that would act on a setting refuses. The report lists the
// results, then the queued log.
void job_lazy(const std::string &report, const std::string &printer) {
    MyPort port;
    if (port.open(printer.c_str(), 0) != 1) _exit(5);
    char number[] = "SR80717864", issued[] = "190828123708", buyer[] = "24549210",
         entered[] = "190810102030";
    int sales = -1, tax = -1;
    char code[5] = "x", barcode[20] = "x", left[78] = "x", right[28] = "x";
    bool printed = print_invoice(&port, number, issued, 425, buyer, entered, &sales, &tax, code,
                                 barcode, left, right);
    char rc[] = "1234";
    generate_xml(number, rc, buyer, 425);
    int udp = init_udp();
    http_post(12, 1, 0, 0, 0);
    std::ostringstream r;
    r << "printed=" << printed << " sales=" << sales << " tax=" << tax << " code=" << code
      << " barcode=" << barcode << " left=" << left << " right=" << right << " udp=" << udp
      << " sockfd=" << server_sockfd << "\n"
      << queued_log();
    write_report(report, r.str());
    _exit(kReturned);
}

// A sound file: the cash machine's address reaches the main role's endpoint record.
void job_udp(const std::string &report) {
    int udp = init_udp();
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &send_to_apm.sin_addr, text, sizeof text);
    write_report(report, std::to_string(udp) + " " + text + ":" +
                             std::to_string(ntohs(send_to_apm.sin_port)));
    _exit(kReturned);
}

// The settings' check for hosts and tools: "<result>|<key bits>|<detail>".
void job_check(const std::string &report) {
    char detail[1024] = "x";
    int keys = -1;
    int r = ruva_check_settings(detail, sizeof detail, &keys);
    write_report(report, std::to_string(r) + "|" + std::to_string(keys) + "|" + detail);
    _exit(kReturned);
}

// The console trace: a logged line, a port that cannot be opened, a forwarded answer
// printed by the diagnostics entry; standard output and error in files. The report
// holds the queued log.
void job_trace(const std::string &report) {
    int o = open((report + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open((report + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(6);
    char line[] = "trace_job: logged\n";
    write_log(line);
    MyPort port;
    port.open("/dev/velto-no-such-line", 0);
    ruva_param_test("cash", "stay", "A1", "2026-12-13", "05:00", 0, nullptr, nullptr, nullptr, 1, 0,
                    1);
    std::fflush(stdout);
    std::fflush(stderr);
    write_report(report, queued_log());
    _exit(kReturned);
}

void run_child_if_asked() {
    const char *spec = std::getenv(kChildEnv);
    if (spec == nullptr) return;
    std::string s(spec);
    std::size_t a = s.find('|'), b = s.find('|', a + 1);
    if (a == std::string::npos || b == std::string::npos) _exit(6);
    const std::string job = s.substr(0, a), report = s.substr(a + 1, b - a - 1),
                      arg = s.substr(b + 1);
    unsetenv(kChildEnv);
    if (job == "init") job_init(arg, report);
    if (job == "xml") job_xml(report);
    if (job == "invoice") job_invoice(report);
    if (job == "lazy") job_lazy(report, arg);
    if (job == "udp") job_udp(report);
    if (job == "trace") job_trace(report);
    if (job == "check") job_check(report);
    _exit(6);
}

// Runs after every static object of the program is constructed and before any test.
class ChildHook : public ::testing::Environment {
  public:
    void SetUp() override { run_child_if_asked(); }
};
::testing::Environment *const child_hook = ::testing::AddGlobalTestEnvironment(new ChildHook);

struct ChildRun {
    int exit_code = -1;
    std::string report, out, err;
};

// ---------------------------------------------------------------------------
// The parent's side
// ---------------------------------------------------------------------------

class SettingsTest : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        for (const char *name :
             {"VELTO_APM_HOST", "VELTO_APM_ALLOW", "VELTO_APM_CHANGE_HOST", "VELTO_CHANGEINFO_HOST",
              "VELTO_TRACE", "VELTO_INVOICE_SELLER_ID", "VELTO_INVOICE_SELLER_NAME",
              "VELTO_INVOICE_AES_KEY", "VELTO_INVOICE_SITE", "VELTO_INVOICE_MACHINE",
              "VELTO_INVOICE_ITEM"}) {
            unsetenv(name);
        }
        root.write_config({});
    }

    std::string conf_path() const { return root.file("config/velto.conf"); }

    void write_conf(const std::vector<std::string> &lines) const {
        std::ofstream f(conf_path(), std::ios::binary | std::ios::trunc);
        for (const std::string &l : lines) f << l << "\n";
    }

    // Starts this test program afresh (fork, then exec: a process of its own that reads
    // the settings for the first time) to run one job; env entries are added to ours.
    ChildRun child(const std::string &job, const std::string &arg = "",
                   const std::vector<std::string> &env_extra = {}) {
        const std::string report = root.file("report.txt");
        std::remove(report.c_str());
        std::string spec = std::string(kChildEnv) + "=" + job + "|" + report + "|" + arg;
        std::vector<std::string> extra = env_extra;
        extra.push_back(spec);
        std::vector<char *> env;
        for (char **e = environ; *e != nullptr; ++e) env.push_back(*e);
        for (std::string &e : extra) env.push_back(&e[0]);
        env.push_back(nullptr);
        velto_test::SelfCommand self;
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            execve(self.path(), self.argv(), env.data());
            _exit(7);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ChildRun r;
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
        r.report = velto_test::read_file(report);
        r.out = velto_test::read_file(report + ".out");
        r.err = velto_test::read_file(report + ".err");
        return r;
    }
};

// ---------------------------------------------------------------------------
// The file and the environment
// ---------------------------------------------------------------------------

struct BadCase {
    std::vector<std::string> file;  // velto.conf lines; empty: no file
    std::string env;                // "NAME=value" set for the child, or ""
    std::string where;              // "line <n>" of the file, or "environment"
    std::string what;               // the rest of the error line
};

// A malformed setting ends the start-up at once with status -1 and one error line that
// names where it is and which setting it is; nothing after it starts.
TEST_F(SettingsTest, BadSettingsEndTheStartUpNamingFileLineAndSetting) {
    const std::string long_item(257, 'x');
    const std::vector<BadCase> cases = {
        {{"VELTO_APM_HOST 10.0.0.1"}, "", "line 1", "not a NAME=value line"},
        {{"=10.0.0.1"}, "", "line 1", "not a NAME=value line"},
        {{"# the cash machine", "", "VELTO_APM_PEER=10.0.0.2"},
         "",
         "line 3",
         "unknown setting VELTO_APM_PEER"},
        {{"VELTO_TRACE=off", "  VELTO_TRACE = on"},
         "",
         "line 2",
         "VELTO_TRACE given twice (first on line 1)"},
        {{"VELTO_DATA_ROOT=/srv"},
         "",
         "line 1",
         "VELTO_DATA_ROOT is taken from the environment only"},
        {{"VELTO_APM_HOST=10.0.0"},
         "",
         "line 1",
         "VELTO_APM_HOST='10.0.0' is not an IPv4 host address (a.b.c.d)"},
        {{"VELTO_APM_HOST=255.255.255.255"},
         "",
         "line 1",
         "VELTO_APM_HOST='255.255.255.255' is not an IPv4 host address (a.b.c.d)"},
        {{"VELTO_APM_HOST=0.0.0.0"},
         "",
         "line 1",
         "VELTO_APM_HOST='0.0.0.0' is not an IPv4 host address (a.b.c.d)"},
        {{"VELTO_CHANGEINFO_HOST=change.lan"},
         "",
         "line 1",
         "VELTO_CHANGEINFO_HOST='change.lan' is not an IPv4 host address (a.b.c.d)"},
        {{"VELTO_APM_ALLOW=10.0.0.1,,10.0.0.2"},
         "",
         "line 1",
         "VELTO_APM_ALLOW='10.0.0.1,,10.0.0.2' is not a list of at most 16 IPv4 addresses"},
        {{"VELTO_APM_CHANGE_HOST=10.0.0.2:0"},
         "",
         "line 1",
         "VELTO_APM_CHANGE_HOST='10.0.0.2:0' is not an IPv4 host address with an optional "
         ":port (1-65535)"},
        {{"VELTO_APM_CHANGE_HOST=10.0.0.2:65536"},
         "",
         "line 1",
         "VELTO_APM_CHANGE_HOST='10.0.0.2:65536' is not an IPv4 host address with an optional "
         ":port (1-65535)"},
        {{"VELTO_TRACE=yes"}, "", "line 1", "VELTO_TRACE='yes' is neither on nor off"},
        {{"VELTO_INVOICE_SELLER_ID=1234567"},
         "",
         "line 1",
         "VELTO_INVOICE_SELLER_ID='1234567' is not 8 digits"},
        {{"VELTO_INVOICE_SELLER_ID=1234567X"},
         "",
         "line 1",
         "VELTO_INVOICE_SELLER_ID='1234567X' is not 8 digits"},
        // The key is never shown, not even a wrong one.
        {{"VELTO_INVOICE_AES_KEY=A41C9E07D3B85F2610E7C4A9B35D0F8G"},
         "",
         "line 1",
         "VELTO_INVOICE_AES_KEY is not 32 hexadecimal digits (value not shown)"},
        {{"VELTO_INVOICE_SELLER_NAME=Plover\xff"},
         "",
         "line 1",
         "VELTO_INVOICE_SELLER_NAME='Plover\xff' is not 1 to 60 characters of UTF-8 text "
         "without control characters"},
        {{"VELTO_INVOICE_ITEM=" + long_item},
         "",
         "line 1",
         "VELTO_INVOICE_ITEM='" + long_item.substr(0, 100) +
             "' is not 1 to 256 characters of UTF-8 text without control characters"},
        // A control byte would reach the printer as a command; it is shown as '?'.
        {{"VELTO_INVOICE_SITE=Velto\x1b@"},
         "",
         "line 1",
         "VELTO_INVOICE_SITE='Velto?@' is not 1 to 20 bytes of text printable in Big5"},
        {{"VELTO_INVOICE_SITE=\xe5\x8f\xb0\xe5\x8c\x97\xe5\xb8\x82\xe4\xbf\xa1\xe7\xbe\xa9\xe5\x8d"
          "\x80\xe5\xb8\x82\xe5\xba\x9c\xe8\xb7\xaf\xe5\x81\x9c\xe8\xbb\x8a"},  // 11 Big5
                                                                                // characters
         "",
         "line 1",
         "VELTO_INVOICE_SITE='\xe5\x8f\xb0\xe5\x8c\x97\xe5\xb8\x82\xe4\xbf\xa1\xe7\xbe\xa9\xe5\x8d"
         "\x80\xe5\xb8\x82\xe5\xba\x9c\xe8\xb7\xaf\xe5\x81\x9c\xe8\xbb\x8a' is not 1 to 20 bytes "
         "of text "
         "printable in Big5"},
        {{"VELTO_INVOICE_MACHINE=K\xf0\x9f\x98\x80"},
         "",
         "line 1",  // no emoji in Big5
         "VELTO_INVOICE_MACHINE='K\xf0\x9f\x98\x80' is not 1 to 12 bytes of text printable in "
         "Big5"},
        // The environment's own errors, also over a sound file.
        {{},
         "VELTO_APM_HOST=kiosk",
         "environment",
         "VELTO_APM_HOST='kiosk' is not an IPv4 host address (a.b.c.d)"},
        {{"VELTO_INVOICE_SELLER_ID=87654321"},
         "VELTO_INVOICE_SELLER_ID=8765432",
         "environment",
         "VELTO_INVOICE_SELLER_ID='8765432' is not 8 digits"},
        // A bad file is an error even where the environment would override it.
        {{"VELTO_APM_HOST=10.0.0"},
         "VELTO_APM_HOST=10.0.0.2",
         "line 1",
         "VELTO_APM_HOST='10.0.0' is not an IPv4 host address (a.b.c.d)"},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(conf_path().c_str());
        if (!c.file.empty()) write_conf(c.file);
        std::vector<std::string> env;
        if (!c.env.empty()) env.push_back(c.env);
        ChildRun r = child("init", "test", env);
        EXPECT_EQ(r.exit_code, 255) << r.report;
        const std::string where = c.where == "environment" ? c.where : conf_path() + " " + c.where;
        const std::string line = "settings: " + where + ": " + c.what + "\n";
        EXPECT_EQ(r.err, line);
        EXPECT_NE(r.out.find("]: " + line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("F8G"), std::string::npos) << "the key is never shown";
    }
}

// The main role's start-up: the error is in its log file and on the console, and the
// process ends before its log writer, watchdog and UDP endpoint start.
TEST_F(SettingsTest, MainRoleEndsBeforeItsEndpointOnABadSetting) {
    write_conf({"VELTO_INVOICE_AES_KEY=A41C9E07D3B85F2610E7C4A9B35D0F"});
    ChildRun r = child("init", "main");
    EXPECT_EQ(r.exit_code, 255) << r.report;
    const std::string line = "settings: " + conf_path() +
                             " line 1: VELTO_INVOICE_AES_KEY is not 32 hexadecimal digits "
                             "(value not shown)\n";
    EXPECT_EQ(r.err, line);
    std::vector<std::string> logs = root.list("log");
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = root.read("log/" + logs[0]);
    EXPECT_NE(log.find("]: " + line), std::string::npos) << log;
    EXPECT_EQ(log.find("init_log"), std::string::npos) << log;
    EXPECT_EQ(log.find("UDP"), std::string::npos) << log;
}

// Comments, blank lines, blanks around names and values, CR LF line ends and empty
// values are taken; the environment overrides the file, and an empty variable leaves
// the file's value. The start-up runs on.
TEST_F(SettingsTest, EnvironmentOverridesTheFile) {
    write_conf({"# site identity", "", "  VELTO_INVOICE_SELLER_ID = 24549210  \r",
                "\tVELTO_INVOICE_SELLER_NAME=A&B <Parking>",
                "VELTO_INVOICE_ITEM=", "VELTO_APM_HOST=10.77.0.2", "VELTO_TRACE=on"});
    ChildRun r = child(
        "init", "test",
        {"VELTO_INVOICE_SELLER_ID=87654321", "VELTO_INVOICE_SELLER_NAME=", "VELTO_APM_HOST="});
    EXPECT_EQ(r.exit_code, kReturned);
    EXPECT_EQ(r.report, "returned 0");
    EXPECT_EQ(r.err, "");

    r = child("xml", "",
              {"VELTO_INVOICE_SELLER_ID=87654321", "VELTO_INVOICE_SELLER_NAME=",
               "VELTO_INVOICE_ITEM=Parking fee \xe5\x81\x9c\xe8\xbb\x8a\xe8\xb2\xbb"});
    EXPECT_EQ(r.exit_code, kReturned);
    const std::string xml = root.read("xml/C0401-SR80717864.xml");
    EXPECT_NE(xml.find("\t\t<Seller>\n\t\t\t<Identifier>87654321</Identifier>\n"
                       "\t\t\t<Name>A&amp;B &lt;Parking&gt;</Name>\n"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("\t\t\t<Description>Parking fee \xe5\x81\x9c\xe8\xbb\x8a\xe8\xb2\xbb"
                       "</Description>\n"),
              std::string::npos)
        << xml;

    r = child("udp");
    EXPECT_EQ(r.report, "1 10.77.0.2:3001");
    r = child("udp", "", {"VELTO_APM_HOST=10.77.0.9"});
    EXPECT_EQ(r.report, "1 10.77.0.9:3001");
}

// Without the file (and the environment) every value is the one a kiosk had before
// there were settings.
// VELTO_TRACE=off silences every console line of the library (log echo, device errors,
// diagnostics); the log file keeps every line. On (the default) they are printed.
TEST_F(SettingsTest, TraceSwitchSilencesTheConsoleOnly) {
    for (bool off : {false, true}) {
        if (off) write_conf({"VELTO_TRACE=off"});
        ChildRun r = child("trace");
        ASSERT_EQ(r.exit_code, kReturned) << off;
        EXPECT_NE(r.report.find("trace_job: logged\n"), std::string::npos) << off;
        if (off) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.out.find("]: trace_job: logged\n"), std::string::npos);
            EXPECT_NE(r.out.find("paymentmethod=cash\n"), std::string::npos);
            EXPECT_EQ(r.err, "/dev/velto-no-such-line: No such file or directory\n");
        }
    }
}

// ruva_check_settings: sound or the start-up's own error line, and which cash channel
// keys are set, never a key's value.
TEST_F(SettingsTest, CheckSaysWhetherSoundAndWhichKeysAreSet) {
    const std::string key(64, 'a'), other(64, 'b');
    unsetenv("VELTO_APM_KEY");
    unsetenv("VELTO_APM_KEY_ROLLOVER");
    struct Case {
        std::vector<std::string> file;  // velto.conf lines; empty: no file
        mode_t mode;
        std::string env;  // "NAME=value" for the child, or ""
        std::string report;
    };
    const std::vector<Case> cases = {
        {{}, 0600, "", "0|0|"},
        {{}, 0600, "VELTO_APM_KEY=" + key, "0|1|"},
        {{"VELTO_APM_KEY=" + key, "VELTO_APM_KEY_ROLLOVER=" + other}, 0600, "", "0|3|"},
        {{},
         0600,
         "VELTO_APM_KEY=abc",
         "-5|0|environment: VELTO_APM_KEY is not 64 hexadecimal digits (value not shown)"},
        {{"VELTO_APM_KEY=" + key},
         0644,
         "",
         "-5|1|" + conf_path() + ": " + conf_path() +
             " holds the cash channel's key (line 1) but others may read it (mode 0644): "
             "make it owner-only (chmod 600 " +
             conf_path() + ")"},
    };
    for (const Case &c : cases) {
        std::remove(conf_path().c_str());
        if (!c.file.empty()) {
            write_conf(c.file);
            chmod(conf_path().c_str(), c.mode);
        }
        ChildRun r =
            child("check", "",
                  c.env.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.env});
        EXPECT_EQ(r.exit_code, kReturned) << c.report;
        EXPECT_EQ(r.report, c.report);
    }
}

TEST_F(SettingsTest, MissingFileMeansTheDefaults) {
    ChildRun r = child("init", "test");
    EXPECT_EQ(r.exit_code, kReturned);
    EXPECT_EQ(r.err, "");
    r = child("xml");
    const std::string xml = root.read("xml/C0401-SR80717864.xml");
    EXPECT_NE(xml.find("<Identifier>12345678</Identifier>\n\t\t\t<Name>Plover-Marlin</Name>"),
              std::string::npos);
    EXPECT_NE(xml.find("<Description>Sweet Dessert</Description>"), std::string::npos);
    r = child("udp");
    EXPECT_EQ(r.report, "1 127.0.0.1:3001");
}

// ---------------------------------------------------------------------------
// The e-invoice identity on the proof copy
// ---------------------------------------------------------------------------

// The seller number, the key and the site from the file, the machine from the
// environment: the printed tax-number line, the QR code's seller field and AES field,
// and the place line carry them, in Big5 where printed as text.
TEST_F(SettingsTest, IdentityReachesThePrintedCopy) {
    velto_sim::PrinterSink printer;
    velto_sim::DevicePaths d;
    d.printer = printer.path();
    root.write_config(d);
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    write_conf({"VELTO_INVOICE_SELLER_ID=24549210", "VELTO_INVOICE_AES_KEY=" + key,
                "VELTO_INVOICE_SITE=\xe5\x8f\xb0\xe5\x8c\x97 Velto", "VELTO_INVOICE_MACHINE=APM"});
    ChildRun r = child("invoice", "", {"VELTO_INVOICE_MACHINE=K-02"});
    ASSERT_EQ(r.exit_code, kReturned);
    ASSERT_EQ(r.report.substr(0, 2), "1|") << r.report;
    const std::string code = r.report.substr(2, 4);
    const std::string left = r.report.substr(7);
    const std::string aes = velto_test::openssl_aes(key, "SR80717864" + code);
    ASSERT_EQ(aes.size(), 24u);
    EXPECT_NE(aes, velto_test::openssl_aes(kDefaultKey, "SR80717864" + code));
    const std::string want_left =
        "SR80717864108"
        "0828" +
        code +
        "00000195"
        "000001A9"
        "24549210"
        "24549210" +
        aes;
    EXPECT_EQ(left, want_left);

    ASSERT_TRUE(printer.wait_idle());
    std::vector<Bytes> steps = printer.steps();
    ASSERT_EQ(steps.size(), 8u);
    const std::string page = text_of(steps[2]);
    EXPECT_NE(page.find(" " BIG5_SELLER ": 24549210  " BIG5_BUYER ": 24549210\r\n"),
              std::string::npos);
    EXPECT_NE(page.find(text_of(StepBytes() << Qrcode1Store << want_left << Qrcode1Print)),
              std::string::npos);
    // 台北 in Big5 is A5 78 A5 5F.
    EXPECT_NE(page.find(BIG5_LOCATION ": \xA5\x78\xA5\x5F Velto   " BIG5_MACHINE ": K-02\r\n"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Without a start-up entry
// ---------------------------------------------------------------------------

// A host that calls the library directly gets the settings on first use, with the same
// checks. With a bad setting nothing that would act on the settings runs: no invoice is
// printed (every out-value empty), no XML file is written, the UDP endpoint is not set
// up, no change info is posted; the error is logged once and each refusal once.
TEST_F(SettingsTest, DirectUseWithBadSettingsRefusesAndLogsTheErrorOnce) {
    velto_sim::PrinterSink printer;
    velto_sim::ChangeInfoServer server;
    write_conf({"VELTO_INVOICE_SELLER_ID=1234"});
    ChildRun r = child("lazy", printer.path());
    ASSERT_EQ(r.exit_code, kReturned);
    const std::string error =
        conf_path() + " line 1: VELTO_INVOICE_SELLER_ID='1234' is not 8 digits\n";
    EXPECT_EQ(r.report,
              "printed=0 sales=0 tax=0 code= barcode= left= right= udp=0 sockfd=0\n"
              "settings: " +
                  error + "print_invoice: refused, settings invalid: " + error +
                  "generate_xml: refused, settings invalid: " + error +
                  "init_udp: refused, settings invalid: " + error +
                  "http_post: refused, settings invalid: " + error);
    EXPECT_TRUE(root.list("xml").empty());
    EXPECT_FALSE(printer.wait_idle(std::chrono::milliseconds(200), std::chrono::milliseconds(500)));
    EXPECT_TRUE(printer.steps().empty());
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
