// The hopper dispensing entries' header under its earlier name: hosts that include
// "velto/api_change.h" keep compiling. New code includes "velto/api_dispensing.h" (or
// velto_api.h).
#ifndef VELTO_API_CHANGE_H
#define VELTO_API_CHANGE_H

#include "api_dispensing.h"

#endif
