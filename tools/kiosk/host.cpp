// The two role processes of the simulated kiosk. Each is this program started again by
// the simulator, with its own data root, its console output in a file and the account
// descriptor for the lines a reader should see.
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "account.h"
#include "kiosk.h"
#include "velto_api.h"
#include "velto_sim/role_launcher.h"

namespace kiosk {

namespace {

constexpr char kHost[] = "kiosk app";

int g_failures = 0;

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

void expect(bool ok, const std::string &what) {
    if (ok) return;
    ++g_failures;
    say(kHost, "UNEXPECTED: " + what);
}

// Calls fn until it holds or the time is up.
bool keep_trying(const std::function<bool()> &fn, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    do {
        if (fn()) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// The library's threads still run when a role ends: leave without running static
// destructors under them, with the console output written out.
[[noreturn]] void leave(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

void read_ticket() {
    const char *ticket = std::getenv(kTicketEnv);
    say(kHost, "waits up to 10 s for a parking ticket's QR code (ruva_read_qrcode)");
    char code[256] = {0};
    int r = ruva_read_qrcode(10, code);
    say(kHost, fmt("ruva_read_qrcode -> %d, code \"%s\"", r, code));
    expect(r == 0 && ticket != nullptr && std::strcmp(code, ticket) == 0,
           "the ticket's code was not read");
}

// Takes the fee in cash through the cash machine; returns what the customer paid.
int take_cash(int fee) {
    say(kHost, fmt("parking fee NT$%d; the customer chooses cash", fee));
    // The cash machine may still be settling on the LAN: try for a while.
    bool on = keep_trying([] { return ruva_enable_payment() == 0; }, std::chrono::seconds(20));
    say(kHost, fmt("ruva_enable_payment -> %d (the acceptors take money)", on ? 0 : -1));
    expect(on, "the cash machine did not enable its acceptors");
    if (!on) return 0;

    int total = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (total < fee && std::chrono::steady_clock::now() < until) {
        int v = ruva_paid_dollar();
        if (v > 0) {
            total += v;
            say(kHost, fmt("ruva_paid_dollar -> %d (NT$%d of NT$%d paid)", v, total, fee));
        }
    }
    expect(total >= fee, fmt("only NT$%d of NT$%d arrived", total, fee));

    // Answers to earlier polls may still be queued; switch off until it is confirmed.
    bool off = keep_trying([] { return ruva_disable_payment() == 0; }, std::chrono::seconds(20));
    say(kHost, fmt("ruva_disable_payment -> %d (the acceptors refuse money)", off ? 0 : -1));
    expect(off, "the cash machine did not disable its acceptors");
    // Money inserted at the last moment is reported after the disable: poll until 0.
    for (int v = ruva_paid_dollar(); v > 0; v = ruva_paid_dollar()) {
        total += v;
        say(kHost, fmt("ruva_paid_dollar -> %d after the disable (NT$%d paid)", v, total));
    }

    int sent = send_pms_payment();
    say(kHost, fmt("send_pms_payment -> %d (the PMS hears of the payment)", sent));
    return total;
}

// Pays change from the kiosk's own hoppers, largest coins first, at most ten coins a call.
void pay_change(int change) {
    say(kHost, fmt("change due: NT$%d, from the kiosk's hoppers", change));
    struct Hopper {
        int id;
        int value;
    };
    const Hopper hoppers[] = {{0, 50}, {1, 10}, {2, 5}, {3, 1}};
    for (const Hopper &h : hoppers) {
        int coins = change / h.value;
        change %= h.value;
        while (coins > 0) {
            int n = coins > 10 ? 10 : coins;
            int paid = 0;
            int r = ruva_return_n_changes(h.id, n, &paid);
            say(kHost, fmt("ruva_return_n_changes(%d, %d) -> %d, %d NT$%d coin%s paid out", h.id, n,
                           r, paid, h.value, paid == 1 ? "" : "s"));
            expect(r == 0 && paid == n, "the hopper did not pay the change in full");
            coins -= n;
        }
    }
}

void take_card(int fee) {
    say(kHost, fmt("second car: parking fee NT$%d; the customer chooses a card", fee));
    // The entry that says why a payment failed: declined (with the terminal's result
    // code), timed out, link error; and where an approved one was filed.
    velto_card_result card{};
    int r = ruva_card_payment(VELTO_EPAY_TYPE_CARD, fee, kCardName, nullptr, &card);
    say(kHost,
        fmt("ruva_card_payment(%d, %d, \"%s\") -> %d, result code \"%s\"%s%s", VELTO_EPAY_TYPE_CARD,
            fee, kCardName, r, card.result_code, card.filed != 0 ? ", filed as " : "", card.path));
    expect(r == VELTO_OK, "the card payment was not approved");
}

// The e-invoice proof copy of the cash payment, for a private buyer.
void print_receipt(int total) {
    char number[] = "AB12345678";
    char buyer[] = "";
    char invoice_time[24], entry_time[24];
    const long now = static_cast<long>(std::time(nullptr));
    get_currenttime_for_bcd(now, invoice_time);
    get_currenttime_for_bcd(now - kParkedSeconds, entry_time);
    say(kHost, "prints the e-invoice proof copy (print_invoice, about 3 s)");
    int sales = 0, tax = 0;
    // Sizes the proof copy hands back: the random code, the bar code text and both QR
    // texts with their NUL.
    char random[5] = {0}, barcode[20] = {0}, qr_left[78] = {0}, qr_right[28] = {0};
    bool ok = print_invoice(&Comport_printer, number, invoice_time, total, buyer, entry_time,
                            &sales, &tax, random, barcode, qr_left, qr_right);
    say(kHost, fmt("print_invoice(%s, NT$%d) -> %s: sales NT$%d, tax NT$%d, random code %s, "
                   "bar code %s",
                   number, total, ok ? "true" : "false", sales, tax, random, barcode));
    expect(ok, "the e-invoice was not printed");
    expect(sales == total && tax == 0, "a private buyer's invoice carries tax");

    generate_xml(number, random, buyer, total);
    char xml[300];
    std::snprintf(xml, sizeof xml, "%s/xml/C0401-%s.xml", std::getenv("VELTO_DATA_ROOT"), number);
    bool written = access(xml, R_OK) == 0;
    say(kHost, fmt("generate_xml(%s, %s) -> %s", number, random,
                   written ? "the invoice's C0401 message is written" : "no file"));
    expect(written, "the e-invoice XML file was not written");
}

// The order ticket of the cash payment, its heading in Chinese (Big5 for the printer).
void print_ticket(int fee, int paid) {
    char heading_utf8[] = "\xe5\x81\x9c\xe8\xbb\x8a\xe5\xa0\xb4";  // car park
    char heading_label[16] = {0};
    u2b(heading_utf8, heading_label);
    char spare[] = "", heading_value[] = " Velto", order_value[] = "A0042";
    char date_value[24], time_value[24];
    get_currenttime(date_value);  // "yyyy-mm-dd hh:mm:ss": date and time apart
    std::snprintf(time_value, sizeof time_value, "%s", date_value + 11);
    date_value[10] = '\0';
    char names[1][50] = {"Parking 2h15m"};
    char notes[1][50] = {"ticket PARK-2026-0042"};
    int quantities[1] = {1};
    int subtotals[1] = {fee};
    char order_label[] = "Order ", date_label[] = "Date ", time_label[] = "Time ";
    char item_header[] = "Item", quantity_header[] = "Qty", subtotal_header[] = "NT$";
    char fee_label[] = "Fee", paid_label[] = "Paid", change_label[] = "Change";
    say(kHost, "prints the order ticket (ruva_print_order, about 4 s)");
    int r = ruva_print_order(spare, heading_value, order_value, date_value, time_value, 1, names,
                             notes, quantities, subtotals, fee, paid, paid - fee, heading_label,
                             order_label, date_label, time_label, item_header, quantity_header,
                             subtotal_header, fee_label, paid_label, change_label);
    say(kHost, fmt("ruva_print_order(order A0042, 1 item) -> %d", r));
    expect(r == 0, "the order ticket was not printed");
}

}  // namespace

int run_demo_host() {
    say(kHost, "ruva_init_api: printer, QR scanner, hoppers, card terminal (about 10 s)");
    int r = ruva_init_api();
    say(kHost, fmt("ruva_init_api -> %d", r));
    expect(r == 0, "start-up failed");

    read_ticket();
    int paid = take_cash(kCashFee);
    if (paid > kCashFee) pay_change(paid - kCashFee);
    print_receipt(kCashFee);
    print_ticket(kCashFee, paid);
    take_card(kCardFee);

    say(kHost, g_failures == 0 ? "every step gave the expected result"
                               : fmt("%d step(s) went wrong", g_failures));
    leave(g_failures == 0 ? 0 : 1);
}

}  // namespace kiosk
