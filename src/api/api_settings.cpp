// The deployment settings' check for hosts and the technician's tool.
#include "velto/api_settings.h"

#include <cstdio>

#include "base/settings.h"
#include "velto/api_results.h"

// Reports whether the loaded settings hold an error. keys and detail are optional outputs: each is
// skipped when null, and detail also when size is 0 or less.
int ruva_check_settings(char *detail, int size, int *keys) {
    const velto::Settings &s = velto::read_settings();
    if (keys != nullptr) {
        *keys =
            (s.apm_key_set ? VELTO_KEY_APM : 0) | (s.apm_rollover_set ? VELTO_KEY_APM_ROLLOVER : 0);
    }
    // An empty error text means the settings passed; any text makes the call return
    // VELTO_BAD_SETTINGS.
    const bool sound = s.error_what[0] == '\0';
    if (detail != nullptr && size > 0) {
        if (sound) {
            detail[0] = '\0';
        } else {
            // snprintf cuts "where: what" to size - 1 characters and always ends it with a NUL.
            std::snprintf(detail, static_cast<std::size_t>(size), "%s: %s", s.error_where,
                          s.error_what);
        }
    }
    return sound ? VELTO_OK : VELTO_BAD_SETTINGS;
}
