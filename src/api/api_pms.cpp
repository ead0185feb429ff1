// PMS report entries: the report senders for C hosts, refused before the UDP endpoint
// exists and with the message text copied, since the sender shortens its text in place.
#include <cstdio>

#include "velto/api_pms.h"
#include "velto/net.h"

namespace {

// The start-up entries set the PMS address; before that there is nowhere to send to
// (and the endpoint's descriptor is not a socket yet).
bool endpoint_ready() {
    return send_to_pms.sin_port != 0;
}

int sent(int result) {
    return result >= 0 ? 0 : -1;
}

}  // namespace

int ruva_send_pms_message(const char *text) {
    if (text == nullptr || !endpoint_ready()) return -1;
    // Longer than a report can carry (913 characters of text), so that the copy sends
    // exactly what the text itself would.
    char copy[1024];
    std::snprintf(copy, sizeof copy, "%s", text);
    return sent(send_pms_message(copy));
}

int ruva_send_pms_receipt_count(int receipt) {
    if (!endpoint_ready()) return -1;
    return sent(send_pms_receipt_count(receipt));
}

int ruva_send_pms_hopper_count(int h50, int h10, int h5, int h1) {
    if (!endpoint_ready()) return -1;
    return sent(send_pms_hopper_count(h50, h10, h5, h1));
}

int ruva_send_pms_payment(void) {
    if (!endpoint_ready()) return -1;
    return sent(send_pms_payment());
}
