/* A kiosk host written in plain C: starts the library in the main role, prints a business
   buyer's e-invoice on the kiosk's printer, writes its XML file and reports to the PMS,
   through the C entries alone. Prints what it got back as "host: name=value" lines. */
#include <stdio.h>
#include <string.h>

#include <velto_api.h>

int main(void) {
    int sales = -1, tax = -1;
    char random_code[5], barcode[20], qr_left[78], qr_right[28];
    char label[64];
    size_t needed;
    int printed, xml, pms;

    printf("host: version=%s macros=%d.%d.%d\n", ruva_version(), VELTO_API_VERSION_MAJOR,
           VELTO_API_VERSION_MINOR, VELTO_API_VERSION_PATCH);
    if (ruva_init_api() != 0) return 1;

    /* The host's own UTF-8 text, converted whole for the printer. */
    needed = ruva_u2b_n("Parking fee (night)", label, sizeof label);
    printf("host: label_needed=%zu label=%s\n", needed, label);

    printed = ruva_print_invoice("AB12345678", "261205142530", 425, "24549210", "261205120010",
                                 &sales, &tax, random_code, barcode, qr_left, qr_right);
    printf("host: print=%d sales=%d tax=%d random=%s\n", printed, sales, tax, random_code);
    printf("host: barcode=%s\nhost: left=%s\nhost: right=%s\n", barcode, qr_left, qr_right);

    xml = ruva_generate_xml("AB12345678", random_code, "24549210", 425);
    pms = ruva_send_pms_message("einvoice AB12345678 printed\n");
    printf("host: xml=%d pms=%d receipt=%d\n", xml, pms, ruva_send_pms_receipt_count(1));
    fflush(stdout);
    return printed == 0 && xml == 0 && pms == 0 ? 0 : 2;
}
