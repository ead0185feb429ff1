// The rules every copy of an e-invoice follows: who the seller is, when there is no buyer,
// and how the tax is taken out of the total. The printed proof copy and the XML message
// both use them, so the two carry the same amounts for the same invoice. Internal to the
// library.
#ifndef VELTO_SRC_PRINT_INVOICE_RULES_H
#define VELTO_SRC_PRINT_INVOICE_RULES_H

namespace velto {
namespace invoice {

// The kiosk operator's tax number, the seller on every invoice.
constexpr char kSellerId[] = "12345678";
// The buyer tax number a host passes for a private buyer.
constexpr char kNoBuyer[] = "00000000";

// True for a private buyer: no tax number at all (empty) or eight zeros. Such an invoice
// carries no tax of its own and gets no transaction details.
bool no_buyer(const char *buyer_id);

// A total (tax included) split into its sales and tax parts.
struct Amounts {
    int sales = 0;
    int tax = 0;
};

// The 5 % tax included in a business buyer's total is total / 21 rounded to the nearest
// whole NT$; a private buyer's total is all sales.
Amounts amounts(int total, bool no_buyer);

}  // namespace invoice
}  // namespace velto

#endif
