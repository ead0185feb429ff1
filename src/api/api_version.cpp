// The product version of the loaded library.
#include "velto/api_version.h"

const char *ruva_version(void) {
    return VELTO_API_VERSION_TEXT;
}
