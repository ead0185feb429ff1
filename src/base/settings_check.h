// The deployment settings as the modules that act on them take them: an error in the
// settings is logged, and a caller that would act on a setting refuses rather than run
// with a default the site did not choose. Reading and checking the values is
// base/settings.h. Internal to the library.
#ifndef VELTO_SRC_BASE_SETTINGS_CHECK_H
#define VELTO_SRC_BASE_SETTINGS_CHECK_H

#include "base/settings.h"

namespace velto {

// The settings (read_settings). The first call with an error logs it once:
// "settings: <where>: <what>\n".
const Settings &settings();

// True when the settings are sound. Otherwise logs "<who>: refused, settings invalid:
// <where>: <what>\n" and returns false: a caller that would act on a setting refuses
// rather than run with a default the site did not choose.
bool settings_sound(const char *who);

}  // namespace velto

#endif
