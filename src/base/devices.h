// The device table under its earlier name, for tools/check until it includes
// "base/device_table.h". Internal to the library; remove once nothing includes it.
#ifndef VELTO_SRC_BASE_DEVICES_H
#define VELTO_SRC_BASE_DEVICES_H

#include "base/device_table.h"

#endif
