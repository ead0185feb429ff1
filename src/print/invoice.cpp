// The e-invoice proof copy: everything it carries is derived from the invoice number,
// the invoice time, the amount and the buyer's tax number, handed back to the host and
// printed as one page-mode job, followed for a business buyer by the transaction details.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "print/big5_labels.h"
#include "print/print_clock.h"
#include "print/print_job.h"
#include "velto/print.h"

namespace {

constexpr char kSellerId[] = "12345678";
constexpr char kNoBuyer[] = "00000000";
constexpr char kAesKey[] = "A41C9E07D3B85F2610E7C4A9B35D0F82";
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

}  // namespace

bool print_invoice(MyPort *port, char *invoice_number, char *invoice_time, int total,
                   char *buyer_id, char *entry_time, int *sales_amount, int *tax_amount,
                   char *random_code, char *barcode_text, char *qr_left_text, char *qr_right_text) {
    char empty[] = "";
    if (invoice_number == nullptr) invoice_number = empty;
    if (invoice_time == nullptr) invoice_time = empty;
    if (buyer_id == nullptr) buyer_id = empty;
    if (entry_time == nullptr) entry_time = empty;

    // The invoice period and the bar code's period month follow today's date.
    char now[kTimeText];
    velto::print_clock_now(now);
    int roc_year = two_digits(now) + kRocOffset;
    int month = two_digits(now + 2);
    int period_end = (month % 2 == 0) ? month : month + 1;

    char issued[kTimeText];
    convert_bcdtimestr(invoice_time, issued);
    char entered[kTimeText];
    convert_bcdtimestr(entry_time, entered);

    // Reseeded from the clock on every call: two invoices within one second share a code.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    int code = std::rand() % 9000 + 1000;
    char code_text[12];  // four digits; room for any int
    std::snprintf(code_text, sizeof code_text, "%04d", code);

    char barcode[velto::PrintJob::kLineSize];
    std::snprintf(barcode, sizeof barcode, "%d%02d%s%04d", roc_year, period_end, invoice_number,
                  code);

    char plain[velto::PrintJob::kLineSize];
    std::snprintf(plain, sizeof plain, "%s%04d", invoice_number, code);
    char aes_key[sizeof kAesKey];
    std::memcpy(aes_key, kAesKey, sizeof kAesKey);
    char aes_field[velto::PrintJob::kLineSize * 2];  // Base64 of at most 7 cipher blocks
    aes_string_encryption(aes_key, plain, aes_field);

    // The QR date is the invoice's own, which may lie in another period than today.
    int inv_year = two_digits(invoice_time) + kRocOffset;
    int inv_month = two_digits(invoice_time + strnlen(invoice_time, 2));
    int inv_day = two_digits(invoice_time + strnlen(invoice_time, 4));

    bool no_buyer = buyer_id[0] == '\0' || std::strcmp(buyer_id, kNoBuyer) == 0;
    int tax = no_buyer ? 0 : static_cast<int>(std::round(total / 21.0));
    int sales = total - tax;
    // A private buyer (empty or eight zeros) is written as eight zeros, so the text keeps
    // its fixed field positions and the 77 bytes the store command announces.
    char qr_left[512];  // 77 characters when the inputs are sound; room for any others
    if (no_buyer) {
        std::snprintf(qr_left, sizeof qr_left, "%s%d%02d%02d%04d00000000%08X%s%s%s", invoice_number,
                      inv_year, inv_month, inv_day, code, static_cast<unsigned>(total), kNoBuyer,
                      kSellerId, aes_field);
    } else {
        std::snprintf(qr_left, sizeof qr_left, "%s%d%02d%02d%04d%08X%08X%s%s%s", invoice_number,
                      inv_year, inv_month, inv_day, code, static_cast<unsigned>(sales),
                      static_cast<unsigned>(total), buyer_id, kSellerId, aes_field);
    }
    char qr_right[kQrRightOut];
    std::snprintf(qr_right, sizeof qr_right, "**:ParkingFee:1:%d", total);

    // Every out-value is set before anything is printed, bounded by its buffer.
    if (sales_amount != nullptr) *sales_amount = sales;
    if (tax_amount != nullptr) *tax_amount = total - sales;
    put_text(random_code, kRandomOut, code_text);
    put_text(barcode_text, kBarcodeOut, barcode);
    put_text(qr_left_text, kQrLeftOut, qr_left);
    put_text(qr_right_text, kQrRightOut, qr_right);

    velto::PrintJob job;
    // An invoice number or buyer number of another length, or a date that shifts the QR
    // fields, would make the QR data disagree with the 77 bytes the printer expects; the
    // printer would then take command bytes as symbol data. Such an invoice is not printed.
    if (std::strlen(invoice_number) != kInvoiceNumberSize ||
        (!no_buyer && std::strlen(buyer_id) != kTaxIdSize) || std::strlen(qr_left) != kQrSize ||
        month < 1 || month > 12) {
        return false;
    }

    job.step();
    job.add(InitializePrinter);

    job.step();
    job.add(PageMode);
    job.add(DPI203);
    job.add(PageSize1);  // with the height the last order ticket left
    job.add(PageSize2);

    job.step();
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
    job.line("   %d" BIG5_YEAR "%s" BIG5_MONTH "\r\n", roc_year, monthstr[month - 1]);
    job.add(DoubleOff);
    job.add(BoldOff);
    job.add(InvoiceNumLocY);
    job.add(DoubleOn);
    job.add(BoldOn);
    job.line("%.2s-%s\r\n", invoice_number, invoice_number + 2);
    job.add(DoubleOff);
    job.add(BoldOff);
    job.line(" %s  " BIG5_FORMAT ":25\r\n", issued);
    job.line(" " BIG5_RANDOM_CODE ": %s    " BIG5_TOTAL ": %d\r\n", code_text, total);
    job.line(" " BIG5_SELLER ": %s  " BIG5_BUYER ": %s\r\n", kSellerId, buyer_id);
    job.add(BarcodeX);
    job.add(BarcodeY);
    job.add(BarcodePrint);
    job.add(BarcodeHeight);
    job.add(BarcodeLine);
    job.add(BarcodeInit);
    job.add(reinterpret_cast<unsigned char *>(barcode), std::strlen(barcode) + 1);  // with 00
    job.add(Qrcode1LocX);
    job.add(Qrcode1LocY);
    job.add(Qrcode1Mode);
    job.add(Qrcode1Size);
    job.add(Qrcode1ECC);
    job.add(Qrcode1Store);
    job.add(reinterpret_cast<unsigned char *>(qr_left), kQrSize);
    job.add(Qrcode1Print);
    job.add(Qrcode2LocX);
    job.add(Qrcode2LocY);
    job.add(Qrcode2Mode);
    job.add(Qrcode2Size);
    job.add(Qrcode2ECC);
    job.add(Qrcode2Store);
    // The right code's text is padded with spaces to the 77 bytes of the store command.
    job.line("%-77s", qr_right);
    job.add(Qrcode2Print);
    job.add(FinalLocX);
    job.add(FinalLocY);
    job.line("\r\n" BIG5_ENTRY_TIME ": %s\r\n", entered);
    job.line(BIG5_LOCATION ": Velto   " BIG5_MACHINE ": APM\r\n");
    job.add(Finish);

    if (!no_buyer) {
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

    job.step();
    job.add(CutPaper);
    return job.send(port);
}
