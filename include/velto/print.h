// Receipt printer: its serial line, the ESC/POS command strings every print job is built
// from, the Big5/UTF-8 text converters, the e-invoice proof copy, order tickets and the
// e-invoice XML file. C++ linkage.
//
// The printer is written to only, never read. A print job goes out in steps: each step is
// assembled in a 4096-byte buffer and written with one MyPort::send, and every step but
// the job's last is followed by a one-second pause so the printer can work through it.
// Printed text is Big5; convert UTF-8 text with u2b first. Nothing is locked: print calls
// must not overlap, and the command globals below are shared by every job.
#ifndef VELTO_PRINT_H
#define VELTO_PRINT_H

#include "export.h"
#include "base.h"

// ---------------------------------------------------------------------------
// Serial line and text conversion
// ---------------------------------------------------------------------------

// Opens port on the printer's device path (configuration slot 11) at 9600 baud 8N1.
// 1 when the line is open, 0 otherwise (the path's system error is printed on standard
// error). Called by ruva_init_api with Comport_printer.
VELTO_EXPORT int printer_init(MyPort *port);

// Converts the zero-terminated Big5 text input into UTF-8 in output. output must hold
// (strlen(input) / 2) * 3 + 1 bytes, enough for text made of two-byte Big5 characters;
// it is zero-filled and the converted text is always zero-terminated inside that size
// (text that does not fit is cut at a whole character; an invalid sequence ends the
// conversion there). Prints a progress note on standard output. Any thread; no result.
VELTO_EXPORT void b2u(char *input, char *output);
// Converts the zero-terminated UTF-8 text input into Big5 in output, which must hold
// (strlen(input) / 3) * 2 + 1 bytes (enough for Chinese text: three UTF-8 bytes become
// two Big5 bytes). That capacity cuts ASCII and mixed text to about two thirds: "abc"
// becomes "ab", "Parking fee (night)" becomes "Parking fee ". ruva_u2b_n converts a
// whole text of any kind. Same cutting, termination and note as b2u.
VELTO_EXPORT void u2b(char *input, char *output);

// ---------------------------------------------------------------------------
// ESC/POS command strings. Writable globals, sent whole at their full size (trailing 00
// bytes included); 16-bit parameters are little-endian, positions in dots (203 dpi).
// ---------------------------------------------------------------------------

VELTO_EXPORT extern unsigned char InitializePrinter[2];  // ESC @: reset the printer
VELTO_EXPORT extern unsigned char BoldOn[3];             // ESC E 1: emphasised on
VELTO_EXPORT extern unsigned char BoldOff[3];            // ESC E 0: emphasised off
VELTO_EXPORT extern unsigned char DoubleOn[3];           // GS ! 0x11: double width and height
VELTO_EXPORT extern unsigned char DoubleOff[3];          // GS ! 0: normal size
VELTO_EXPORT extern unsigned char PageMode[2];           // ESC L: page mode
VELTO_EXPORT extern unsigned char DPI203[4];             // GS P 0 203: vertical unit 1/203 inch
// ESC W: page area at 0,0, width 456, height 464. Bytes 8 and 9 hold the height (low,
// high); order tickets rewrite them and every later job, e-invoices included, prints
// with the height the last ticket left.
VELTO_EXPORT extern unsigned char PageSize1[10];
VELTO_EXPORT extern unsigned char PageSize2[3];       // ESC T 0: left to right from upper left
VELTO_EXPORT extern unsigned char LogoLocY[4];        // GS $ 50
VELTO_EXPORT extern unsigned char LogoLocY2[4];       // GS $ 5 (unused)
VELTO_EXPORT extern unsigned char TitleLocY[4];       // GS $ 115
VELTO_EXPORT extern unsigned char DateLocY[4];        // GS $ 165
VELTO_EXPORT extern unsigned char InvoiceNumLocY[4];  // GS $ 215
VELTO_EXPORT extern unsigned char BarcodeX[4];        // ESC $ 10
VELTO_EXPORT extern unsigned char BarcodeY[4];        // GS $ 366
VELTO_EXPORT extern unsigned char BarcodePrint[3];    // GS H 0: no human-readable text
VELTO_EXPORT extern unsigned char BarcodeHeight[3];   // GS h 48
VELTO_EXPORT extern unsigned char BarcodeLine[3];     // GS w 1: module width 1
VELTO_EXPORT extern unsigned char BarcodeInit[3];     // GS k 4: CODE39, data ends with 00
VELTO_EXPORT extern unsigned char Qrcode1LocX[4];     // ESC $ 20
VELTO_EXPORT extern unsigned char Qrcode1LocY[4];     // GS $ 396
VELTO_EXPORT extern unsigned char Qrcode1Mode[9];     // GS ( k fn 65: model 2
VELTO_EXPORT extern unsigned char Qrcode1Size[8];     // GS ( k fn 67: module size 4
VELTO_EXPORT extern unsigned char Qrcode1ECC[8];      // GS ( k fn 69: error correction M
VELTO_EXPORT extern unsigned char Qrcode1Store[8];    // GS ( k fn 80: 77 data bytes follow
VELTO_EXPORT extern unsigned char Qrcode1Print[8];    // GS ( k fn 81: print the symbol
VELTO_EXPORT extern unsigned char Qrcode2LocX[4];     // ESC $ 210
VELTO_EXPORT extern unsigned char Qrcode2LocY[4];     // GS $ 396
VELTO_EXPORT extern unsigned char Qrcode2Mode[9];     // as Qrcode1Mode
VELTO_EXPORT extern unsigned char Qrcode2Size[8];     // as Qrcode1Size
VELTO_EXPORT extern unsigned char Qrcode2ECC[8];      // as Qrcode1ECC
VELTO_EXPORT extern unsigned char Qrcode2Store[8];    // as Qrcode1Store (77 data bytes)
VELTO_EXPORT extern unsigned char Qrcode2Print[8];    // as Qrcode1Print
VELTO_EXPORT extern unsigned char FinalLocX[4];       // ESC $ 20
VELTO_EXPORT extern unsigned char FinalLocY[4];       // GS $ 562
VELTO_EXPORT extern unsigned char Finish[1];          // FF: print the page, leave page mode
VELTO_EXPORT extern unsigned char DetailList1[3];     // ESC a "1": centre
VELTO_EXPORT extern unsigned char DetailList2[3];     // ESC a "0": left-align
VELTO_EXPORT extern unsigned char CutPaper[3];        // ESC i + 00: cut
VELTO_EXPORT extern unsigned char CutPaper2[3];       // ESC m + 00: cut (order tickets)

// E-invoice period of each month: row m - 1 holds "01-02", "03-04", ... "11-12" for
// month m, zero-filled to 50 characters.
VELTO_EXPORT extern char monthstr[12][50];

// Big5 label lines of the e-invoice, each ending with CR LF (sent without the zero).
VELTO_EXPORT extern char LogoContent[18];   // heading at the top of the proof copy, 17 bytes
VELTO_EXPORT extern char TitleContent[18];  // the proof copy's title, 17 bytes
VELTO_EXPORT extern char DetailTitle[13];   // heading of a business invoice's details, 12 bytes
VELTO_EXPORT extern char ItemTitle[14];     // heading of the item list in the details, 13 bytes

// A filled-in sample e-invoice (ROC year 108, period 07-08, invoice SR-80717864, random
// code 1909, total 425), line by line as the proof copy prints it. Nothing in the
// library reads these; they show an integrator what the lines look like.
VELTO_EXPORT extern char DateContent[50];        // period line
VELTO_EXPORT extern char InvoiceNumContent[50];  // invoice number line
VELTO_EXPORT extern char PaidTime[50];           // invoice date-time line
VELTO_EXPORT extern char Random[50];             // random code and total line
VELTO_EXPORT extern char Taxnum[50];             // seller and buyer tax numbers line
VELTO_EXPORT extern char BarcodeContent[50];     // bar code text
VELTO_EXPORT extern char Qrcode1Content[78];     // 77 placeholder characters
VELTO_EXPORT extern char Qrcode2Content[78];     // 77 placeholder characters
VELTO_EXPORT extern char Entrytime[50];          // vehicle entry time line
VELTO_EXPORT extern char Machine[50];            // location and machine number line
VELTO_EXPORT extern char ItemList1[50];          // details: item line
VELTO_EXPORT extern char ItemList2[50];          // details: sales and tax line
VELTO_EXPORT extern char ItemList3[50];          // details: total line

// ---------------------------------------------------------------------------
// E-invoice proof copy
// ---------------------------------------------------------------------------

// Prints the e-invoice proof copy on port (normally Comport_printer) and hands back what
// it carries. invoice_number: 10 characters (two letters, eight digits). invoice_time and
// entry_time: compact times (yymmddhhmmss, further characters ignored). total: NT$, tax
// included. buyer_id: the buyer's 8-digit tax number, or "00000000" or "" for a private
// buyer.
//
// Out-values, all set before the first byte is printed (null ones are skipped):
// sales_amount and tax_amount (a business buyer pays total / 21 rounded as tax, a private
// buyer none); random_code (5 bytes: four digits, drawn after seeding rand() with the
// current second, so calls within one second share it); barcode_text (20 bytes: ROC year,
// period end month, invoice number, random code); qr_left_text (78 bytes: the 77-character
// left QR text, amounts in hexadecimal, ending with the Base64 AES field; a private buyer
// appears as 00000000); qr_right_text (28 bytes: "**:ParkingFee:1:<total>").
//
// Deployment settings used (docs/settings.md): VELTO_INVOICE_SELLER_ID
// (the seller on the tax-number line and in the left QR text), VELTO_INVOICE_AES_KEY (the
// key of the QR code's AES field, passed to aes_string_encryption), VELTO_INVOICE_SITE and
// VELTO_INVOICE_MACHINE (the place line). Unset, each has the value the proof copy always
// carried. With settings that are not sound nothing is printed and false is returned with
// every out-value zero or empty (the refusal is logged).
//
// The invoice period and bar code month follow today's date, the QR date the invoice
// time. The job is 4 print steps, 8 for a business buyer (the transaction details
// follow). true when every step was written whole. false, with nothing printed, when the
// invoice number is not 10 characters or the buyer is neither private nor 8 characters
// (the QR codes would not hold their fixed 77 bytes); false when a step could not be
// written whole (a port that is not open fails at once). Blocks 3 s (7 s with details)
// for the pauses between steps. Caller's thread; not alongside another print job.
VELTO_EXPORT bool print_invoice(MyPort *port, char *invoice_number, char *invoice_time, int total,
                                char *buyer_id, char *entry_time, int *sales_amount,
                                int *tax_amount, char *random_code, char *barcode_text,
                                char *qr_left_text, char *qr_right_text);

// Encrypts the text plain with AES-128-CBC under the key key_hex (32 hexadecimal digits),
// the e-invoice's fixed IV and PKCS#7 padding, and writes the ciphertext as Base64 without
// line breaks, zero-terminated, into output. output holds 4 * ceil(c / 3) + 1 bytes for c
// = (strlen(plain) / 16 + 1) * 16 cipher bytes: 25 for up to 15 characters, 45 for up to
// 31. A key that is not 32 hexadecimal digits gives an empty output. Reads no setting:
// print_invoice passes the key of VELTO_INVOICE_AES_KEY. Any thread.
VELTO_EXPORT void aes_string_encryption(char *key_hex, char *plain, char *output);

// ---------------------------------------------------------------------------
// Order tickets. Every ticket is one page-mode job: printer reset, page set-up, the page,
// the cut (and for all but print_order a step of blank lines), one-second pauses between
// the steps. Texts are sent as they are (Big5 for Chinese). names and notes are rows of
// 50 characters, one per item; quantities and subtotals hold count values. Each item
// prints as "<n> <name column> <quantity>   <subtotal>" with the name padded with spaces
// or cut to 16 bytes, and its note on the line below.
//
// The page height goes into PageSize1 (bytes 8 and 9) just before the page set-up step
// and stays there: the next job of any kind, an e-invoice included, prints with it.
//
// Results: true when every step was written whole. false at once when a step could not
// be written (a port that is not open fails at its first step); false with nothing
// printed and PageSize1 unchanged when count is negative, a text or array is missing, a
// formatted line would not fit its 100-byte line buffer or the page its 4096-byte step.
// Blocks about 3 s (print_order) or 4 s. Caller's thread; not alongside another job.
// spare_text is accepted and not used.
// ---------------------------------------------------------------------------

// A checkout ticket with fixed Big5 labels, ending with CutPaper. Sets only the high byte
// of the page height: 3 for up to 15 items, 4 for more (976 or 1232 dots while the low
// byte holds its initial D0).
VELTO_EXPORT bool print_order(MyPort *port, char *spare_text, char *heading_value,
                              char *order_value, char *date_value, char *time_value, int count,
                              char (*names)[50], char (*notes)[50], int *quantities, int *subtotals,
                              int amount1, int amount2, int amount3);
// A ticket with the caller's ten labels; page height 75 * count + 650 dots.
VELTO_EXPORT bool print_order2(MyPort *port, char *spare_text, char *heading_value,
                               char *order_value, char *date_value, char *time_value, int count,
                               char (*names)[50], char (*notes)[50], int *quantities,
                               int *subtotals, int amount1, int amount2, int amount3,
                               char *heading_label, char *order_label, char *date_label,
                               char *time_label, char *item_header, char *quantity_header,
                               char *subtotal_header, char *amount1_label, char *amount2_label,
                               char *amount3_label);
// As print_order2, followed by the footer: footer1, footer2, the ordering site's name and
// surprise_line in double size. Page height 75 * count + 920 dots.
VELTO_EXPORT bool print_order3(MyPort *port, char *spare_text, char *heading_value,
                               char *order_value, char *date_value, char *time_value, int count,
                               char (*names)[50], char (*notes)[50], int *quantities,
                               int *subtotals, int amount1, int amount2, int amount3,
                               char *surprise_line, char *footer2, char *footer1,
                               char *heading_label, char *order_label, char *date_label,
                               char *time_label, char *item_header, char *quantity_header,
                               char *subtotal_header, char *amount1_label, char *amount2_label,
                               char *amount3_label);
// The footer alone on a page of 950 dots.
VELTO_EXPORT bool print_order4(MyPort *port, char *surprise_line, char *footer2, char *footer1);

// ---------------------------------------------------------------------------
// E-invoice XML file
// ---------------------------------------------------------------------------

// Writes the e-invoice message (C0401 version 3.1, 42 lines, LF line ends, TAB indents)
// for one invoice to <data root>/xml/C0401-<invoice_number>.xml, replacing a file of that
// name. random_code is the four digits print_invoice returned; buyer_id the buyer's tax
// number, or "00000000" or "" for a private buyer (written as ten zeros, without tax);
// total the amount paid, tax included. The amounts agree with print_invoice's for the
// same total and buyer. The invoice date is today's; the time is always 23:59:59.
// Nothing is written, and nothing reported, when the folder is missing or not writable,
// the invoice number is empty, holds a '/' or makes the path longer than 299 characters.
// &, < and > in the texts are written as XML references. Deployment settings used:
// VELTO_INVOICE_SELLER_ID (the seller's identifier), VELTO_INVOICE_SELLER_NAME (its name)
// and VELTO_INVOICE_ITEM (the item description); unset, each has the value the file
// always carried. With settings that are not sound no file is written (the refusal is
// logged). Caller's thread; calls for the same invoice number must not overlap.
VELTO_EXPORT void generate_xml(char *invoice_number, char *random_code, char *buyer_id, int total);

#endif
