// The deployment settings with their error logged. See settings_check.h.
#include "base/settings_check.h"

#include <atomic>

#include "base/log_internal.h"

namespace velto {

namespace {

// Wraps read_settings so that a settings error is logged once per process, and lets callers act
// only when settings_sound finds no error; that refusal is logged on every call.
std::atomic<bool> g_error_logged{false};

}  // namespace

const Settings &settings() {
    const Settings &s = read_settings();
    // exchange returns the old flag, so only the first caller to see an error logs it, even when
    // threads race.
    if (s.error_what[0] != '\0' && !g_error_logged.exchange(true)) {
        write_logf("settings: %s: %s\n", s.error_where, s.error_what);
    }
    return s;
}

bool settings_sound(const char *who) {
    const Settings &s = settings();
    if (s.error_what[0] == '\0') return true;
    write_logf("%s: refused, settings invalid: %s: %s\n", who, s.error_where, s.error_what);
    return false;
}

}  // namespace velto
