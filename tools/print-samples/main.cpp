// velto-print-samples: what the kiosk's receipts look like.
//
//   velto-print-samples DIR
//
// Prints a business e-invoice (with its transaction details) and an order ticket with
// the library's own print functions onto the emulated printer, over a pseudo-terminal as
// on the kiosk, and draws each receipt: DIR/einvoice.png and DIR/order-ticket.png. Takes
// about 11 s: the library pauses one second between the steps of a print job.
#include <iconv.h>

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

// The printer takes Big5: converts a UTF-8 text (whole, unlike u2b's fixed capacity).
std::string big5(const char *utf8) {
    iconv_t cd = iconv_open("BIG5", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
    std::string out(std::strlen(utf8) * 2 + 1, '\0');
    char *in = const_cast<char *>(utf8), *op = &out[0];
    std::size_t il = std::strlen(utf8), ol = out.size() - 1;
    iconv(cd, &in, &il, &op, &ol);
    iconv_close(cd);
    out.resize(out.size() - 1 - ol);
    return out;
}

// A text the print functions may take as char *.
struct Text {
    explicit Text(const std::string &s) : bytes(s.begin(), s.end()) { bytes.push_back('\0'); }
    char *get() { return bytes.data(); }
    std::vector<char> bytes;
};

bool print_ticket(MyPort &port) {
    const char *items[][2] = {{"拿鐵咖啡", "少冰 半糖"}, {"起司蛋糕", "內用"}, {"美式咖啡", "熱"}};
    int quantities[] = {2, 1, 1};
    int subtotals[] = {120, 85, 60};
    char names[3][50] = {}, notes[3][50] = {};
    for (int i = 0; i < 3; ++i) {
        std::snprintf(names[i], sizeof names[i], "%s", big5(items[i][0]).c_str());
        std::snprintf(notes[i], sizeof notes[i], "%s", big5(items[i][1]).c_str());
    }
    Text spare(""), heading(big5("取餐單")), heading_value("A12"), order(big5("訂單編號")),
        order_value("0042"), date(big5("日期")), date_value("2026-12-05"), time(big5("時間")),
        time_value("14:25"), item(big5("品名")), qty(big5("數量")), sub(big5("小計")),
        a1(big5("小計")), a2(big5("折扣")), a3(big5("總計")), surprise(big5("幸運號碼 07")),
        footer2(big5("請保留此單據")), footer1(big5("感謝您的光臨"));
    return print_order3(&port, spare.get(), heading_value.get(), order_value.get(),
                        date_value.get(), time_value.get(), 3, names, notes, quantities, subtotals,
                        265, 0, 265, surprise.get(), footer2.get(), footer1.get(), heading.get(),
                        order.get(), date.get(), time.get(), item.get(), qty.get(), sub.get(),
                        a1.get(), a2.get(), a3.get());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("velto-print-samples %s\n", ruva_version());
        return 0;
    }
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
    ok = print_to(dir + "/order-ticket.png", "order ticket", print_ticket) && ok;
    return ok ? 0 : 1;
}
