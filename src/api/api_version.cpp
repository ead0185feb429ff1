// The build version of the loaded library.
#include "velto/api_version.h"
#include "velto_build_version.h"

const char *ruva_version(void) {
    return VELTO_BUILD_VERSION_TEXT;
}
