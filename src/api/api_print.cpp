// Order ticket entries: the ticket print functions on the kiosk's printer line.
#include "base/device_state.h"
#include "velto/api_print.h"
#include "velto/api_results.h"
#include "velto/print.h"

// Prints an order ticket through print_order2, passing the entry's arguments in the same order. It
// returns 0 when the print succeeds, -1 when it does not, and VELTO_NOT_READY when the printer may
// not be used, in which case nothing is sent. names and notes are rows of 50 characters each.
int ruva_print_order(char *spare_text, char *heading_value, char *order_value, char *date_value,
                     char *time_value, int count, char (*names)[50], char (*notes)[50],
                     int *quantities, int *subtotals, int amount1, int amount2, int amount3,
                     char *heading_label, char *order_label, char *date_label, char *time_label,
                     char *item_header, char *quantity_header, char *subtotal_header,
                     char *amount1_label, char *amount2_label, char *amount3_label) {
    velto::DeviceUse printer(velto::Device::Printer);
    // A printer that may not be used is refused before print_order2 runs, unlike the invoice
    // entry, which still works out its values on a line that is not open.
    if (!printer) return VELTO_NOT_READY;
    bool printed =
        print_order2(&Comport_printer, spare_text, heading_value, order_value, date_value,
                     time_value, count, names, notes, quantities, subtotals, amount1, amount2,
                     amount3, heading_label, order_label, date_label, time_label, item_header,
                     quantity_header, subtotal_header, amount1_label, amount2_label, amount3_label);
    return printed ? 0 : -1;
}

int ruva_print_order_with_surprise(char *spare_text, char *heading_value, char *order_value,
                                   char *date_value, char *time_value, int count, char (*names)[50],
                                   char (*notes)[50], int *quantities, int *subtotals, int amount1,
                                   int amount2, int amount3, char *heading_label, char *order_label,
                                   char *date_label, char *time_label, char *item_header,
                                   char *quantity_header, char *subtotal_header,
                                   char *amount1_label, char *amount2_label, char *amount3_label,
                                   char *surprise_line, char *footer2, char *footer1) {
    velto::DeviceUse printer(velto::Device::Printer);
    if (!printer) return VELTO_NOT_READY;
    // print_order3 takes the surprise line and the two footers right after the three amounts,
    // before the labels, while this entry takes them last; keep both orders in step when changing
    // either.
    bool printed = print_order3(
        &Comport_printer, spare_text, heading_value, order_value, date_value, time_value, count,
        names, notes, quantities, subtotals, amount1, amount2, amount3, surprise_line, footer2,
        footer1, heading_label, order_label, date_label, time_label, item_header, quantity_header,
        subtotal_header, amount1_label, amount2_label, amount3_label);
    return printed ? 0 : -1;
}

// Prints only the surprise line and the two footers, with the same refusal and the same results as
// the full ticket entries.
int ruva_print_order_test(char *surprise_line, char *footer2, char *footer1) {
    velto::DeviceUse printer(velto::Device::Printer);
    if (!printer) return VELTO_NOT_READY;
    return print_order4(&Comport_printer, surprise_line, footer2, footer1) ? 0 : -1;
}
