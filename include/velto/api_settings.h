// The deployment settings (velto.conf and the environment) as the start-up reads them,
// for a host's or a technician's check before anything is started. Plain C symbols.
#ifndef VELTO_API_SETTINGS_H
#define VELTO_API_SETTINGS_H

#include "export.h"

VELTO_EXTERN_C_BEGIN

// Bits of ruva_check_settings' keys output: which of the cash channel's keys are set.
#define VELTO_KEY_APM 1           // VELTO_APM_KEY
#define VELTO_KEY_APM_ROLLOVER 2  // VELTO_APM_KEY_ROLLOVER

// Reads the deployment settings (<data root>/config/velto.conf, then the environment) as
// the start-up entries do, once per process, and says whether they are sound. Returns
// VELTO_OK, or VELTO_BAD_SETTINGS with the first error in detail, as the start-up says
// it: "<file> line <n>: <setting>..." or "environment: <setting>...". detail (size bytes,
// may be null) is emptied when the settings are sound. keys (may be null) gets the
// VELTO_KEY_ bits of the keys that are set (read before the first error); a key's value
// is never given, in detail or anywhere else. Logs nothing; blocks only to read the
// settings file the first time. Any thread.
VELTO_EXPORT int ruva_check_settings(char *detail, int size, int *keys);

VELTO_EXTERN_C_END

#endif
