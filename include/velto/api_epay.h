#ifndef VELTO_API_EPAY_H
#define VELTO_API_EPAY_H

#include "export.h"

VELTO_EXTERN_C_BEGIN

VELTO_EXTERN_C_END

#endif
