// Change from the kiosk's own hoppers (main role), with the PMS report of a failure.
#include <cstdio>

#include "velto/api_dispensing.h"
#include "velto/devices.h"
#include "velto/net.h"

extern "C" {

int ruva_return_n_changes(int id, int count, int *paid) {
    int r = exec_hopper_return(id, count, paid);
    if (r < 0) {
        char message[128];
        std::snprintf(message, sizeof message, "ruva_return_n_changes: id=%d error: ret_value=%d\n",
                      id, r);
        write_log(message);
        send_pms_message(message);
    }
    return r;
}

int ruva_return_all_changes(int id, int *paid) {
    return exec_hopper_return_all(id, paid) == 1 ? 0 : -1;
}

}  // extern "C"
