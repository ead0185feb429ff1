// velto-print-samples: what the kiosk's receipts look like.
//
//   velto-print-samples DIR
//
// Prints a business e-invoice (with its transaction details) and an order ticket with
// the library's own print functions onto the emulated printer, over a pseudo-terminal as
// on the kiosk, and draws each receipt: DIR/einvoice.png and DIR/order-ticket.png. Takes
// about 11 s: the library pauses one second between the steps of a print job.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "velto_api.h"
#include "velto_sim/printer_emulator.h"

namespace {

// Prints with fn on a fresh emulated printer and draws the first receipt into path.
template <typename Fn>
bool print_to(const std::string &path, const char *what, Fn fn) {
    velto_sim::PrinterSim printer;
    printer.start();
    MyPort port;
    if (port.open(printer.path().c_str(), 0) != 1) return false;
    if (!fn(port)) {
        std::fprintf(stderr, "velto-print-samples: the %s was not printed\n", what);
        return false;
    }
    // The job ends with a paper cut; what follows it is paper fed for the next receipt.
    printer.wait_pages(1, std::chrono::milliseconds(5000));
    std::vector<velto_sim::PrinterDiagnostic> diagnostics;
    auto pages = printer.flush(&diagnostics);
    for (const auto &d : diagnostics) {
        std::fprintf(stderr, "%s: offset %zu: %s\n", what, d.offset, d.message.c_str());
    }
    if (pages.empty()) {
        std::fprintf(stderr, "velto-print-samples: the %s left no page\n", what);
        return false;
    }
    std::string error;
    if (!velto_sim::render_page_png(pages[0], path, 1, &error)) {
        std::fprintf(stderr, "velto-print-samples: cannot write %s: %s\n", path.c_str(),
                     error.c_str());
        return false;
    }
    std::printf("%s\n", path.c_str());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velto-print-samples DIR\n");
        return 2;
    }
    const std::string dir = argv[1];

    bool ok = print_to(dir + "/einvoice.png", "e-invoice", [](MyPort &port) {
        char number[] = "AB12345678", invoice_time[] = "261205142530", buyer[] = "24549210",
             entry[] = "261205120010";
        int sales = 0, tax = 0;
        char random_code[8], barcode[32], left[80], right[32];
        return print_invoice(&port, number, invoice_time, 425, buyer, entry, &sales, &tax,
                             random_code, barcode, left, right);
    });
    return ok ? 0 : 1;
}
