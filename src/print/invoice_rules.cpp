// The invoice rules shared by the proof copy and the XML message. See invoice_rules.h.
#include "print/invoice_rules.h"

#include <cmath>
#include <cstring>

#include "base/settings_check.h"

namespace velto {
namespace invoice {

bool identity(const char *who, Identity *out) {
    if (!settings_sound(who)) return false;
    const Settings &s = settings();
    *out = {s.seller_id, s.seller_name, s.aes_key, s.site, s.machine, s.item};
    return true;
}

bool no_buyer(const char *buyer_id) {
    return buyer_id[0] == '\0' || std::strcmp(buyer_id, kNoBuyer) == 0;
}

Amounts amounts(int total, bool no_buyer) {
    Amounts a;
    // |total| / 21 rounded stays well inside an int, and so does total - tax.
    a.tax = no_buyer ? 0 : static_cast<int>(std::round(total / 21.0));
    a.sales = total - a.tax;
    return a;
}

}  // namespace invoice
}  // namespace velto
