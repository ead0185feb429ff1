// A kiosk host written in plain C (tests/c_host/einvoice.c, compiled by the C compiler and
// linked against the library) prints a business buyer's e-invoice on the emulated printer
// through the C entries alone: the page carries the codes the host was handed back, the
// XML file its random code and amounts, the PMS its report.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/pms_listener.h"
#include "velto_sim/printer_emulator.h"

namespace {

// The host's "host: name=value name=value" lines as a map (values without spaces, except
// for the last one of a line, which runs to its end).
std::map<std::string, std::string> host_values(const std::string &out) {
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("host: ", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        std::string field;
        while (fields >> field) {
            std::size_t eq = field.find('=');
            if (eq != std::string::npos) values[field.substr(0, eq)] = field.substr(eq + 1);
        }
    }
    return values;
}

class CHost : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        printer.start();
        velto_sim::DevicePaths d;
        d.printer = printer.path();
        root.write_config(d);
    }

    // Runs the C host with the data root in its environment; its standard output.
    std::string run_host(int *status) {
        std::vector<std::string> argv;
#ifdef VELTO_C_HOST_EMULATOR
        argv.push_back(VELTO_C_HOST_EMULATOR);
#endif
        argv.push_back(VELTO_C_HOST);
        return velto_test::run_program(argv, status);
    }

    velto_sim::PrinterSim printer;
    velto_sim::PmsListener pms;
};

TEST_F(CHost, PrintsAnEInvoiceThroughTheCEntriesAlone) {
    int status = -1;
    const std::string out = run_host(&status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
    auto v = host_values(out);

    EXPECT_EQ(v["version"], ruva_version());
    EXPECT_EQ(v["macros"], VELTO_API_VERSION_TEXT);
    EXPECT_NE(out.find(std::string("VER ") + ruva_version() + "\n"), std::string::npos);
    // The host's ASCII text came through whole (u2b would have kept "Parking fee ").
    EXPECT_NE(out.find("host: label_needed=20 label=Parking fee (night)\n"), std::string::npos);
    EXPECT_EQ(v["print"], "0");
    EXPECT_EQ(v["sales"], "405");
    EXPECT_EQ(v["tax"], "20");
    ASSERT_EQ(v["random"].size(), 4u);
    ASSERT_EQ(v["left"].size(), 77u);

    // The printed page: the codes scan back as the host was handed them, the details
    // follow for the business buyer, and the paper is cut.
    ASSERT_TRUE(printer.wait_pages(1, std::chrono::milliseconds(velto_test::upper_ms(3000))));
    auto pages = printer.flush();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(pages[0].cut);
    const std::string png = root.path() + "/c-host-einvoice.png";
    std::string error;
    ASSERT_TRUE(velto_sim::render_page_png(pages[0], png, 1, &error)) << error;
    std::string right_printed = out.substr(out.find("host: right=") + 12);
    right_printed = right_printed.substr(0, right_printed.find('\n'));
    EXPECT_EQ(right_printed, "**:ParkingFee:1:425");
    right_printed.resize(77, ' ');  // printed padded to the left code's length
    std::vector<std::string> expected = {v["barcode"], v["left"], right_printed};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(velto_test::scan_codes(png), expected);
    const std::string text = pages[0].all_text();
    EXPECT_NE(text.find("AB-12345678"), std::string::npos) << text;
    EXPECT_NE(text.find("425TX"), std::string::npos) << text;

    // The XML file carries the random code the host passed on from the print.
    EXPECT_EQ(v["xml"], "0");
    const std::string xml = root.read("xml/C0401-AB12345678.xml");
    EXPECT_NE(xml.find("<RandomNumber>" + v["random"] + "</RandomNumber>"), std::string::npos);
    EXPECT_NE(xml.find("<TaxAmount>20</TaxAmount>"), std::string::npos);

    // The PMS heard the host's message (sent from a string literal) and its counter.
    EXPECT_EQ(v["pms"], "0");
    EXPECT_EQ(v["receipt"], "0");
    EXPECT_TRUE(velto_test::wait_until(
        [&] {
            return pms.with_flag("message").size() == 1 &&
                   pms.with_flag("receiptcounter").size() == 1;
        },
        std::chrono::milliseconds(velto_test::upper_ms(2000))));
    bool heard = false;
    for (const auto &r : pms.reports()) {
        if (r.find("'messages':'einvoice AB12345678 printed'}") != std::string::npos) heard = true;
    }
    EXPECT_TRUE(heard);
}

}  // namespace
