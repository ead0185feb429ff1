// The e-invoice proof copy: everything it carries is derived from the invoice number,
// the invoice time, the amount and the buyer's tax number, handed back to the host and
// printed as one page-mode job, followed for a business buyer by the transaction details.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/settings.h"
#include "print/big5_labels.h"
#include "print/invoice_rules.h"
#include "print/print_clock.h"
#include "print/print_job.h"
#include "velto/print.h"

namespace {

using velto::invoice::kNoBuyer;

constexpr int kRocOffset = 89;  // ROC year = two-digit year of 2000 + yy, plus 89

// Both QR store commands announce 77 data bytes: invoice number 10 + ROC year 3 + month 2
// + day 2 + random code 4 + sales 8 + total 8 + buyer 8 + seller 8 + AES field 24.
constexpr std::size_t kQrSize = 77;
constexpr std::size_t kInvoiceNumberSize = 10;  // two track letters and eight digits
constexpr std::size_t kTaxIdSize = 8;

// Out-value capacities the host provides: each text and its zero.
constexpr std::size_t kRandomOut = 5;    // four digits
constexpr std::size_t kBarcodeOut = 20;  // ROC year 3 + month 2 + invoice number 10 + code 4
constexpr std::size_t kQrLeftOut = kQrSize + 1;
constexpr std::size_t kQrRightOut = 28;  // "**:ParkingFee:1:" and an int of up to 11 characters

constexpr std::size_t kTimeText = 24;  // the library's time forms

// Integer of the two characters at p (leading digits only, as atoi reads them).
int two_digits(const char *p) {
    char piece[3] = {p[0], p[0] != '\0' ? p[1] : '\0', '\0'};
    return std::atoi(piece);
}

// Copies text into the host's buffer of size bytes, cut to fit, zero-terminated.
void put_text(char *out, std::size_t size, const char *text) {
    if (out == nullptr) return;
    std::size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// The host's inputs, with a missing text taken as empty.
struct InvoiceInput {
    const char *number;
    const char *issued;  // invoice time, compact
    int total;
    const char *buyer;
    const char *entered;  // vehicle entry time, compact
};

// Everything the proof copy carries, derived once from the inputs, the site's identity
// and today's date.
struct InvoiceValues {
    velto::invoice::Identity id{};
    int roc_year = 0;    // today's, for the period line and the bar code
    int month = 0;       // today's
    int period_end = 0;  // the even month that ends today's two-month period
    char issued[kTimeText] = "";
    char entered[kTimeText] = "";
    int code = 0;             // the random code
    char code_text[12] = "";  // four digits; room for any int
    char barcode[velto::PrintJob::kLineSize] = "";
    char aes_field[velto::PrintJob::kLineSize * 2] = "";  // Base64 of at most 7 cipher blocks
    int inv_year = 0, inv_month = 0, inv_day = 0;         // the invoice's own date, for the QR code
    bool no_buyer = true;
    velto::invoice::Amounts amounts;
    char qr_left[512] = "";  // 77 characters when the inputs are sound; room for any others
    char qr_right[kQrRightOut] = "";
};

// The invoice period and the bar code's period month follow today's date.
void derive_period(InvoiceValues &v) {
    char now[kTimeText];
    velto::print_clock_now(now);
    v.roc_year = two_digits(now) + kRocOffset;
    v.month = two_digits(now + 2);
    v.period_end = (v.month % 2 == 0) ? v.month : v.month + 1;
}

// The random code, the bar code text and the AES verification field.
void derive_codes(const InvoiceInput &in, InvoiceValues &v) {
    // Reseeded from the clock on every call: two invoices within one second share a code.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    v.code = std::rand() % 9000 + 1000;
    std::snprintf(v.code_text, sizeof v.code_text, "%04d", v.code);

    std::snprintf(v.barcode, sizeof v.barcode, "%d%02d%s%04d", v.roc_year, v.period_end, in.number,
                  v.code);

    char plain[velto::PrintJob::kLineSize];
    std::snprintf(plain, sizeof plain, "%s%04d", in.number, v.code);
    char aes_key[velto::kAesKeyText];
    std::snprintf(aes_key, sizeof aes_key, "%s", v.id.aes_key);
    aes_string_encryption(aes_key, plain, v.aes_field);
}

// The amounts and the two QR texts.
void derive_qr_texts(const InvoiceInput &in, InvoiceValues &v) {
    // The QR date is the invoice's own, which may lie in another period than today.
    v.inv_year = two_digits(in.issued) + kRocOffset;
    v.inv_month = two_digits(in.issued + strnlen(in.issued, 2));
    v.inv_day = two_digits(in.issued + strnlen(in.issued, 4));

    v.no_buyer = velto::invoice::no_buyer(in.buyer);
    v.amounts = velto::invoice::amounts(in.total, v.no_buyer);
    // A private buyer (empty or eight zeros) is written as eight zeros, so the text keeps
    // its fixed field positions and the 77 bytes the store command announces.
    if (v.no_buyer) {
        std::snprintf(v.qr_left, sizeof v.qr_left, "%s%d%02d%02d%04d00000000%08X%s%s%s", in.number,
                      v.inv_year, v.inv_month, v.inv_day, v.code, static_cast<unsigned>(in.total),
                      kNoBuyer, v.id.seller_id, v.aes_field);
    } else {
        std::snprintf(v.qr_left, sizeof v.qr_left, "%s%d%02d%02d%04d%08X%08X%s%s%s", in.number,
                      v.inv_year, v.inv_month, v.inv_day, v.code,
                      static_cast<unsigned>(v.amounts.sales), static_cast<unsigned>(in.total),
                      in.buyer, v.id.seller_id, v.aes_field);
    }
    std::snprintf(v.qr_right, sizeof v.qr_right, "**:ParkingFee:1:%d", in.total);
}

InvoiceValues derive_values(const InvoiceInput &in, const velto::invoice::Identity &id) {
    InvoiceValues v;
    v.id = id;
    derive_period(v);
    convert_bcdtimestr(const_cast<char *>(in.issued), v.issued);
    convert_bcdtimestr(const_cast<char *>(in.entered), v.entered);
    derive_codes(in, v);
    derive_qr_texts(in, v);
    return v;
}

// The out-values, each bounded by its buffer.
struct InvoiceOut {
    int *sales_amount;
    int *tax_amount;
    char *random_code;
    char *barcode_text;
    char *qr_left_text;
    char *qr_right_text;
};

void hand_back(const InvoiceInput &in, const InvoiceValues &v, const InvoiceOut &out) {
    if (out.sales_amount != nullptr) *out.sales_amount = v.amounts.sales;
    if (out.tax_amount != nullptr) *out.tax_amount = in.total - v.amounts.sales;
    put_text(out.random_code, kRandomOut, v.code_text);
    put_text(out.barcode_text, kBarcodeOut, v.barcode);
    put_text(out.qr_left_text, kQrLeftOut, v.qr_left);
    put_text(out.qr_right_text, kQrRightOut, v.qr_right);
}

// Every out-value zero or empty: for an invoice refused before anything was derived.
void clear_out(const InvoiceOut &out) {
    if (out.sales_amount != nullptr) *out.sales_amount = 0;
    if (out.tax_amount != nullptr) *out.tax_amount = 0;
    put_text(out.random_code, kRandomOut, "");
    put_text(out.barcode_text, kBarcodeOut, "");
    put_text(out.qr_left_text, kQrLeftOut, "");
    put_text(out.qr_right_text, kQrRightOut, "");
}

// An invoice number or buyer number of another length, or a date that shifts the QR
// fields, would make the QR data disagree with the 77 bytes the printer expects; the
// printer would then take command bytes as symbol data. Such an invoice is not printed.
bool printable(const InvoiceInput &in, const InvoiceValues &v) {
    return std::strlen(in.number) == kInvoiceNumberSize &&
           (v.no_buyer || std::strlen(in.buyer) == kTaxIdSize) &&
           std::strlen(v.qr_left) == kQrSize && v.month >= 1 && v.month <= 12;
}

// Initialises the printer and enters page mode.
void add_page_setup(velto::PrintJob &job) {
    job.step();
    job.add(InitializePrinter);

    job.step();
    job.add(PageMode);
    job.add(DPI203);
    job.add(PageSize1);  // with the height the last order ticket left
    job.add(PageSize2);
}

// The logo, the title, the period and the invoice number, large.
void add_heading(velto::PrintJob &job, const InvoiceInput &in, const InvoiceValues &v) {
    job.add(LogoLocY);
    job.add(DoubleOn);
    job.text(LogoContent);
    job.add(DoubleOff);
    job.add(TitleLocY);
    job.add(DoubleOn);
    job.text(TitleContent);
    job.add(DoubleOff);
    job.add(DateLocY);
    job.add(DoubleOn);
    job.add(BoldOn);
    job.line("   %d" BIG5_YEAR "%s" BIG5_MONTH "\r\n", v.roc_year, monthstr[v.month - 1]);
    job.add(DoubleOff);
    job.add(BoldOff);
    job.add(InvoiceNumLocY);
    job.add(DoubleOn);
    job.add(BoldOn);
    job.line("%.2s-%s\r\n", in.number, in.number + 2);
    job.add(DoubleOff);
    job.add(BoldOff);
}

// The invoice time, the random code with the total, and the two tax numbers.
void add_invoice_lines(velto::PrintJob &job, const InvoiceInput &in, const InvoiceValues &v) {
    job.line(" %s  " BIG5_FORMAT ":25\r\n", v.issued);
    job.line(" " BIG5_RANDOM_CODE ": %s    " BIG5_TOTAL ": %d\r\n", v.code_text, in.total);
    job.line(" " BIG5_SELLER ": %s  " BIG5_BUYER ": %s\r\n", v.id.seller_id, in.buyer);
}

// The CODE39 bar code, its data ended by the 00 byte the command expects.
void add_barcode(velto::PrintJob &job, const InvoiceValues &v) {
    job.add(BarcodeX);
    job.add(BarcodeY);
    job.add(BarcodePrint);
    job.add(BarcodeHeight);
    job.add(BarcodeLine);
    job.add(BarcodeInit);
    job.add(reinterpret_cast<const unsigned char *>(v.barcode), std::strlen(v.barcode) + 1);
}

// The two QR codes, each stored with exactly 77 bytes and printed.
void add_qr_codes(velto::PrintJob &job, const InvoiceValues &v) {
    job.add(Qrcode1LocX);
    job.add(Qrcode1LocY);
    job.add(Qrcode1Mode);
    job.add(Qrcode1Size);
    job.add(Qrcode1ECC);
    job.add(Qrcode1Store);
    job.add(reinterpret_cast<const unsigned char *>(v.qr_left), kQrSize);
    job.add(Qrcode1Print);
    job.add(Qrcode2LocX);
    job.add(Qrcode2LocY);
    job.add(Qrcode2Mode);
    job.add(Qrcode2Size);
    job.add(Qrcode2ECC);
    job.add(Qrcode2Store);
    // The right code's text is padded with spaces to the 77 bytes of the store command.
    job.line("%-77s", v.qr_right);
    job.add(Qrcode2Print);
}

// The entry time and the place, then the page-mode page is printed.
void add_footer(velto::PrintJob &job, const InvoiceValues &v) {
    job.add(FinalLocX);
    job.add(FinalLocY);
    job.line("\r\n" BIG5_ENTRY_TIME ": %s\r\n", v.entered);
    job.line(BIG5_LOCATION ": %s   " BIG5_MACHINE ": %s\r\n", v.id.site, v.id.machine);
    job.add(Finish);
}

// The proof copy: initialise, page setup, then the whole page as one step.
void add_proof_copy(velto::PrintJob &job, const InvoiceInput &in, const InvoiceValues &v) {
    add_page_setup(job);
    job.step();
    add_heading(job, in, v);
    add_invoice_lines(job, in, v);
    add_barcode(job, v);
    add_qr_codes(job, v);
    add_footer(job, v);
}

// A business buyer's transaction details, in standard mode below the proof copy.
void add_transaction_details(velto::PrintJob &job, const InvoiceInput &in, const InvoiceValues &v) {
    const int total = in.total;
    const int sales = v.amounts.sales;

    job.step();
    job.add(InitializePrinter);

    job.step();
    job.add(DetailList1);
    job.add(BoldOn);
    job.text(DetailTitle);
    job.add(BoldOff);
    job.add(DetailList2);

    job.step();
    job.text(ItemTitle);
    job.line(" " BIG5_ITEM " %d * " BIG5_QUANTITY " 1 = %dTX\r\n", total, total);
    job.line(" " BIG5_SALES ": $%d     " BIG5_TAX ": $%d\r\n", sales, total - sales);
    job.line(" " BIG5_TOTAL ": $%d\r\n", total);

    job.step();
    job.text("\r\n\r\n\r\n");
}

void add_cut(velto::PrintJob &job) {
    job.step();
    job.add(CutPaper);
}

}  // namespace

bool print_invoice(MyPort *port, char *invoice_number, char *invoice_time, int total,
                   char *buyer_id, char *entry_time, int *sales_amount, int *tax_amount,
                   char *random_code, char *barcode_text, char *qr_left_text, char *qr_right_text) {
    const InvoiceInput in{invoice_number != nullptr ? invoice_number : "",
                          invoice_time != nullptr ? invoice_time : "", total,
                          buyer_id != nullptr ? buyer_id : "",
                          entry_time != nullptr ? entry_time : ""};

    const InvoiceOut out{sales_amount, tax_amount,   random_code,
                         barcode_text, qr_left_text, qr_right_text};
    velto::invoice::Identity id{};
    if (!velto::invoice::identity("print_invoice", &id)) {
        // Invalid settings: nothing is printed and the host gets no codes to file.
        clear_out(out);
        return false;
    }
    const InvoiceValues v = derive_values(in, id);
    // Every out-value is set before anything is printed.
    hand_back(in, v, out);
    if (!printable(in, v)) return false;

    velto::PrintJob job;
    add_proof_copy(job, in, v);
    if (!v.no_buyer) add_transaction_details(job, in, v);
    add_cut(job);
    return job.send(port);
}
