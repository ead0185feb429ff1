#ifndef VELTO_EPAY_H
#define VELTO_EPAY_H

#include "export.h"
#include "base.h"

#endif
