// The kiosk's nine serial devices in one table: for each, the configuration slot that
// holds its device path, the enable_com flag that switches it on or off, its port and
// the line mode its driver opens the port with. Drivers, entries, tests and tools look a
// device up here instead of counting 50-character slots themselves.
//
// Internal to the library. Everything here is inline over the exported globals config,
// enable_com and the Comport_ ports, so that programs linked against the library (tests,
// benchmarks, tools) use the same table.
#ifndef VELTO_SRC_BASE_DEVICE_TABLE_H
#define VELTO_SRC_BASE_DEVICE_TABLE_H

#include <cstddef>
#include <cstdio>

#include "base/init.h"
#include "base/uart.h"
#include "velto/base.h"

namespace velto {

// In the order of the configuration file (and of enable_com).
enum class Device {
    Hopper50,
    Hopper10,
    Hopper5,
    Hopper1,
    Bill,
    Coin,
    Epay,
    Printer,
    Qrcode,
};
constexpr int kDeviceCount = 9;
static_assert(kDeviceCount == sizeof enable_com, "one enable flag per device");

struct DeviceInfo {
    Device device;
    int slot;       // configuration slot of the device path
    int flag;       // index into enable_com
    int line_mode;  // MyPort::open mode
    const char *name;
};

// Flag i belongs to slot 4 + i: the first four slots hold values the library ignores.
constexpr DeviceInfo kDevices[kDeviceCount] = {
    {Device::Hopper50, 4, 0, kLine8E1, "hopper50"}, {Device::Hopper10, 5, 1, kLine8E1, "hopper10"},
    {Device::Hopper5, 6, 2, kLine8E1, "hopper5"},   {Device::Hopper1, 7, 3, kLine8E1, "hopper1"},
    {Device::Bill, 8, 4, kLine8E1, "bill"},         {Device::Coin, 9, 5, kLine8N1, "coin"},
    {Device::Epay, 10, 6, kLine7E1, "epay"},        {Device::Printer, 11, 7, kLine8N1, "printer"},
    {Device::Qrcode, 12, 8, kLine8N1, "qrcode"},
};

// init_config sets flag i from slot 4 + i; the table must agree.
constexpr bool flags_follow_slots() {
    for (const DeviceInfo &d : kDevices) {
        if (d.slot != kFirstDeviceSlot + d.flag) return false;
    }
    return true;
}
static_assert(flags_follow_slots(), "flag i belongs to slot 4 + i");

constexpr const DeviceInfo &device_info(Device d) {
    return kDevices[static_cast<int>(d)];
}

constexpr int device_line_mode(Device d) {
    return device_info(d).line_mode;
}

// The device's configuration slot: its path, NUL-terminated within 50 characters.
inline const char *device_path(Device d) {
    return config + kConfigSlotSize * device_info(d).slot;
}

// False when the configuration names the device "disable".
inline bool device_enabled(Device d) {
    return enable_com[device_info(d).flag] != 0;
}

// Sets the device's path (cut to 49 characters), as the configuration file would. For
// tests, benchmarks and tools that set devices up without a file.
inline void set_device_path(Device d, const char *path) {
    std::snprintf(config + kConfigSlotSize * device_info(d).slot, kConfigSlotSize, "%s",
                  path != nullptr ? path : "");
}

// Switches the device on or off, as a path or "disable" in the file would.
inline void set_device_enabled(Device d, bool on) {
    enable_com[device_info(d).flag] = on ? 1 : 0;
}

// The library's port of the device.
inline MyPort &device_port(Device d) {
    switch (d) {
        case Device::Hopper50:
            return Comport_hopper50;
        case Device::Hopper10:
            return Comport_hopper10;
        case Device::Hopper5:
            return Comport_hopper5;
        case Device::Hopper1:
            return Comport_hopper1;
        case Device::Bill:
            return Comport_bill;
        case Device::Coin:
            return Comport_coin;
        case Device::Epay:
            return Comport_epay;
        case Device::Printer:
            return Comport_printer;
        case Device::Qrcode:
        default:
            return Comport_qrcode;
    }
}

// Opens port on the device's configured path with the device's line mode. 1 opened,
// 0 not (MyPort::open has printed the system error for the path). The path is taken
// from its slot only: a slot a host filled without its NUL is cut at 49 characters.
inline int open_device(MyPort *port, Device d) {
    if (port == nullptr) return 0;
    char path[kConfigSlotSize];
    std::snprintf(path, sizeof path, "%.*s", kConfigSlotSize - 1, device_path(d));
    return port->open(path, device_line_mode(d)) == 1 ? 1 : 0;
}

}  // namespace velto

#endif
