#ifndef VELTO_PRINT_H
#define VELTO_PRINT_H

#include "export.h"
#include "base.h"

#endif
