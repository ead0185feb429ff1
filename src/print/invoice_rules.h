// The rules every copy of an e-invoice follows: who the seller is (the site's identity
// from the deployment settings), when there is no buyer, and how the tax is taken out of
// the total. The printed proof copy and the XML message
// both use them, so the two carry the same amounts for the same invoice. Internal to the
// library.
#ifndef VELTO_SRC_PRINT_INVOICE_RULES_H
#define VELTO_SRC_PRINT_INVOICE_RULES_H

namespace velto {
namespace invoice {

// The site's identity on every copy of an e-invoice, from the deployment settings (each
// defaults to the value a kiosk printed before it became a setting). The texts live as
// long as the process.
struct Identity {
    const char *seller_id;    // VELTO_INVOICE_SELLER_ID: the operator's 8-digit tax number
    const char *seller_name;  // VELTO_INVOICE_SELLER_NAME: UTF-8, in the XML file
    const char *aes_key;      // VELTO_INVOICE_AES_KEY: 32 hex digits, the QR code's AES field
    const char *site;         // VELTO_INVOICE_SITE: Big5, printed on the proof copy
    const char *machine;      // VELTO_INVOICE_MACHINE: Big5, printed on the proof copy
    const char *item;         // VELTO_INVOICE_ITEM: UTF-8, the XML file's item description
};

// The identity into *out. False, with the refusal logged under who's name, when the
// settings are invalid: no invoice goes out under an identity the site did not choose.
bool identity(const char *who, Identity *out);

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
