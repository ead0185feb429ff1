// The library's product version: at build time from the macros of the generated
// velto/api_version_numbers.h (VELTO_API_VERSION_MAJOR, _MINOR, _PATCH and the text
// VELTO_API_VERSION_TEXT, e.g. "2.1.2"), at run time from the library actually loaded.
// The ABI version is the SONAME's (libvelto_api.so.2), which changes only when the
// interface does. Plain C symbol.
#ifndef VELTO_API_VERSION_H
#define VELTO_API_VERSION_H

#include "export.h"
#include "velto/api_version_numbers.h"

VELTO_EXTERN_C_BEGIN

// Returns the product version of the loaded library as "MAJOR.MINOR.PATCH" ("2.1.2"),
// a static text the caller must not change or free; the start-up line prints the same
// version as "VER 2.1.2". Any thread.
VELTO_EXPORT const char *ruva_version(void);

VELTO_EXTERN_C_END

#endif
