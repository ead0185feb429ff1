// E-invoice entries: the proof copy on the kiosk's printer (Comport_printer, opened by
// ruva_init_api) and the invoice's XML message file. Plain C symbols; the caller's
// thread, one print job at a time.
#ifndef VELTO_API_INVOICE_H
#define VELTO_API_INVOICE_H

#include "export.h"

VELTO_EXTERN_C_BEGIN

// Prints the e-invoice proof copy (print_invoice) and hands back what it carries.
// invoice_number: 10 characters (two letters, eight digits). invoice_time and entry_time:
// compact times, yymmddhhmmss. total: NT$, tax included. buyer_id: the buyer's 8-digit
// tax number, or "00000000" or "" for a private buyer. The inputs are not changed.
//
// Out-values, set before anything is printed, so they hold the invoice's values even
// when the print fails (NULL ones are skipped): sales_amount and tax_amount; random_code
// (5 bytes: four digits, also the XML file's random number); barcode_text (20 bytes);
// qr_left_text (78 bytes: the left QR code's 77 characters); qr_right_text (28 bytes).
//
// Returns 0 when the whole job was written to the printer; -1 when the printer line is
// not open or a write fell short, or when the invoice was refused unprinted because its
// QR codes would not hold their fixed 77 characters (an invoice number that is not 10
// characters, a buyer neither private nor 8 characters, a malformed invoice time).
// VELTO_NOT_READY at once when start-up left the printer not ready (or disabled, its line
// closed): nothing is printed, the out-values are set all the same. Blocks
// 3 s (7 s for a business buyer, whose transaction details follow) for the pauses
// between the job's steps.
VELTO_EXPORT int ruva_print_invoice(const char *invoice_number, const char *invoice_time, int total,
                                    const char *buyer_id, const char *entry_time, int *sales_amount,
                                    int *tax_amount, char *random_code, char *barcode_text,
                                    char *qr_left_text, char *qr_right_text);

// Writes the invoice's XML message (generate_xml) to <data root>/xml/C0401-<invoice
// number>.xml, replacing a file of that name. random_code: the four digits
// ruva_print_invoice handed back; buyer_id and total as there. Returns 0 when the whole
// file was written; -1 when nothing was written (a NULL or empty invoice number, one with
// a '/', a path longer than 299 characters, a missing or read-only folder) or the file
// could not be written whole (a full disk: it is then removed, never left half-written).
VELTO_EXPORT int ruva_generate_xml(const char *invoice_number, const char *random_code,
                                   const char *buyer_id, int total);

VELTO_EXTERN_C_END

#endif
