/* A kiosk host in plain C that keeps running when a device is out of order.
 *
 * It starts the library with the returning start-up, prints each device's readiness,
 * writes its own line into the library's log, and then serves what still works: an
 * order ticket needs the printer, change needs a hopper, and an entry whose device is
 * out of order answers VELTO_NOT_READY at once, which the screen shows as "out of
 * order". A hopper's state is read with ruva_device_status; every result is printed
 * with its sentence (ruva_result_text).
 *
 * Build:  cc kiosk_host.c $(pkg-config --cflags --libs velto_api) -o kiosk_host
 * Run:    VELTO_DATA_ROOT=/lpr_data ./kiosk_host   (the data root holds config/config.ini)
 */
#include <stdio.h>

#include "velto_api.h"

static const char *const device_names[VELTO_DEVICE_COUNT] = {
    "hopper50", "hopper10", "hopper5", "hopper1", "bill", "coin", "card", "printer", "qrcode"};

/* The word a kiosk screen would show for a device. */
static const char *state_word(int state) {
    switch (state) {
        case VELTO_DEVICE_READY:
            return "ready";
        case VELTO_DEVICE_DISABLED:
            return "disabled";
        case VELTO_DEVICE_NOT_READY:
            return "not ready";
        default:
            return "not started";
    }
}

/* Prints an entry's result; "out of order" when its device is not ready. */
static void show(const char *what, int result) {
    printf("%s: result=%d (%s)\n", what, result, ruva_result_text(result));
    if (result == VELTO_NOT_READY) printf("%s: out of order\n", what);
}

int main(void) {
    struct velto_start_report report;
    int rc = ruva_start_api(&report);
    printf("start: result=%d reason=%s\n", rc, report.reason);
    if (rc != VELTO_OK && rc != VELTO_NOT_READY) {
        /* Nothing runs (config.ini missing, bad settings, no UDP): say why and stop. */
        fprintf(stderr, "the kiosk cannot start: %s (%s)\n", ruva_result_text(rc), report.reason);
        return 1;
    }
    for (int i = 0; i < VELTO_DEVICE_COUNT; ++i) {
        const struct velto_device_report *d = &report.device[i];
        if (d->state == VELTO_DEVICE_NOT_READY) {
            printf("device %s: %s: %s\n", device_names[i], state_word(d->state), d->text);
        } else {
            printf("device %s: %s\n", device_names[i], state_word(d->state));
        }
    }

    /* The host's own line among the library's. */
    show("log_line", ruva_log_line("kiosk_host: serving, out of order devices shown"));

    /* An order ticket needs the printer. */
    char footer[] = "Thank you";
    char footer2[] = "See you again";
    char site[] = "Velto car park";
    show("ticket", ruva_print_order_test(footer, footer2, site));

    /* NT$20 of change as two NT$10 coins. */
    int paid = 0;
    int r = ruva_return_n_changes(1, 2, &paid);
    show("change", r);
    printf("change: paid=%d\n", paid);

    /* What a technician would look at: the hoppers' state. */
    for (int i = VELTO_DEVICE_HOPPER50; i <= VELTO_DEVICE_HOPPER1; ++i) {
        struct velto_device_status st;
        if (ruva_device_status(i, &st) != VELTO_OK) continue;
        printf("status %s: state=%s busy=%d answered=%d ready=%d error=%d owed=%d\n",
               device_names[i], state_word(st.state), st.busy, st.answered, st.hopper_ready,
               st.hopper_error_code, st.hopper_coins_owed);
    }

    /* A card payment of NT$80: a decline says the terminal's code, so the screen can
     * tell "card declined (code 5102)" from "terminal out of order". */
    struct velto_card_result card;
    int c = ruva_card_payment(VELTO_EPAY_TYPE_CARD, 80, "PARK0042", NULL, &card);
    show("card", c);
    if (c == VELTO_OK) {
        printf("card: approved, file %s\n", card.path);
    } else if (c == VELTO_CARD_DECLINED) {
        printf("card: declined, code %s\n", card.result_code);
    }

    printf("done\n");
    return 0;
}
