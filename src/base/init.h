// The configuration's layout (config and enable_com, read by init_config), for the
// device table and the other readers of the slots. Internal to the library.
#ifndef VELTO_SRC_BASE_INIT_H
#define VELTO_SRC_BASE_INIT_H

#include "velto/base.h"

namespace velto {

// config: 13 slots of 50 characters (a value of at most 49 and its NUL); the device
// paths are slots 4 to 12.
constexpr int kConfigSlotSize = 50;
constexpr int kConfigSlots = 13;
static_assert(kConfigSlotSize * kConfigSlots == sizeof config, "config holds 13 slots");
// enable_com[i] is the flag of slot 4 + i: the first four slots hold values the library
// ignores, one flag for each device path after them.
constexpr int kFirstDeviceSlot = 4;
static_assert(kFirstDeviceSlot + sizeof enable_com == kConfigSlots, "a flag per device slot");

// Reads config.ini into config and enable_com as init_config does; false (and nothing
// changed) when the file is missing, where init_config ends the process.
bool read_config();

}  // namespace velto

#endif
