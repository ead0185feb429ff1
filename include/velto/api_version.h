// The library's version. Two of them:
// - the product version, at build time from the macros of the generated
//   velto/api_version_numbers.h: VELTO_API_VERSION_MAJOR, _MINOR, _PATCH and the text
//   VELTO_API_VERSION_TEXT ("2.2.0"): the interface a host was compiled against;
// - the build version, at run time from the library actually loaded (ruva_version()):
//   the product version and the commit the library was built from, which rises with
//   every commit, so that two builds can be told apart and a later one sorts higher.
// The ABI version is the SONAME's (libvelto_api.so.2), which changes only when the
// interface does. Plain C symbol.
#ifndef VELTO_API_VERSION_H
#define VELTO_API_VERSION_H

#include "export.h"
#include "velto/api_version_numbers.h"

VELTO_EXTERN_C_BEGIN

// Returns the build version of the loaded library: the product version, "+", the number
// of commits up to the one it was built from, ".g" and that commit's abbreviated hash
// ("2.2.0+412.g1a2b3c4d5e"); a library built from a tree without git history gives
// "2.2.0+0.nogit", or the version its builder named. The text up to the "+" equals
// VELTO_API_VERSION_TEXT of the headers it was built with; the whole text sorts like
// the Debian package versions (dpkg --compare-versions). The start-up line prints it as
// "VER 2.2.0+412.g1a2b3c4d5e". A static text the caller must not change or free. Any
// thread.
VELTO_EXPORT const char *ruva_version(void);

VELTO_EXTERN_C_END

#endif
