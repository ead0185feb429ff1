// Order ticket entries: print on the kiosk's printer (Comport_printer, opened by
// ruva_init_api). Plain C symbols.
//
// Each returns 0 when the whole ticket was written to the printer, -1 otherwise: the
// printer line is not open or a write fell short, or the ticket was refused unprinted
// (a negative count, a missing text or array, a line longer than 99 bytes, a page beyond
// 4096 bytes). VELTO_NOT_READY at once, nothing printed, when start-up left the printer
// not ready (or disabled, its line closed). Texts are Big5 for Chinese (convert UTF-8 with u2b).
// names and notes are rows of 50 characters, one per item; quantities and subtotals hold count
// values. Each call blocks about 4 s (one-second pauses between the job's steps). One print job at
// a time; spare_text is accepted and not used.
#ifndef VELTO_API_PRINT_H
#define VELTO_API_PRINT_H

#include "export.h"

VELTO_EXTERN_C_BEGIN

// An order ticket with the caller's ten labels (print_order2).
VELTO_EXPORT int ruva_print_order(char *spare_text, char *heading_value, char *order_value,
                                  char *date_value, char *time_value, int count, char (*names)[50],
                                  char (*notes)[50], int *quantities, int *subtotals, int amount1,
                                  int amount2, int amount3, char *heading_label, char *order_label,
                                  char *date_label, char *time_label, char *item_header,
                                  char *quantity_header, char *subtotal_header, char *amount1_label,
                                  char *amount2_label, char *amount3_label);
// The same ticket closed by a footer: footer1, footer2, the ordering site and the
// surprise line in double size (print_order3).
VELTO_EXPORT int ruva_print_order_with_surprise(
    char *spare_text, char *heading_value, char *order_value, char *date_value, char *time_value,
    int count, char (*names)[50], char (*notes)[50], int *quantities, int *subtotals, int amount1,
    int amount2, int amount3, char *heading_label, char *order_label, char *date_label,
    char *time_label, char *item_header, char *quantity_header, char *subtotal_header,
    char *amount1_label, char *amount2_label, char *amount3_label, char *surprise_line,
    char *footer2, char *footer1);
// The footer alone (print_order4).
VELTO_EXPORT int ruva_print_order_test(char *surprise_line, char *footer2, char *footer1);

VELTO_EXTERN_C_END

#endif
