// E-invoice entries: the proof copy on the kiosk's printer line and the XML message file.
#include "base/device_state.h"
#include "print/xml.h"
#include "velto/api_results.h"
#include "velto/api_invoice.h"
#include "velto/print.h"

// print_invoice only reads its input texts.
int ruva_print_invoice(const char *invoice_number, const char *invoice_time, int total,
                       const char *buyer_id, const char *entry_time, int *sales_amount,
                       int *tax_amount, char *random_code, char *barcode_text, char *qr_left_text,
                       char *qr_right_text) {
    velto::DeviceUse printer(velto::Device::Printer);
    // Without a ready printer the invoice's values are still worked out (on a line that is
    // not open, which sends nothing): the host can still file the e-invoice's XML.
    MyPort no_printer;
    bool printed =
        print_invoice(printer ? &Comport_printer : &no_printer, const_cast<char *>(invoice_number),
                      const_cast<char *>(invoice_time), total, const_cast<char *>(buyer_id),
                      const_cast<char *>(entry_time), sales_amount, tax_amount, random_code,
                      barcode_text, qr_left_text, qr_right_text);
    if (!printer) return VELTO_NOT_READY;
    return printed ? 0 : -1;
}

int ruva_generate_xml(const char *invoice_number, const char *random_code, const char *buyer_id,
                      int total) {
    return velto::write_invoice_xml(invoice_number, random_code, buyer_id, total) ? 0 : -1;
}
