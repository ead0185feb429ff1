// What start-up found for each of the nine devices (ready, not ready and why, disabled),
// and the lock that keeps one exchange at a time on a device's line between the ruva_
// entries and the device status snapshot. Internal to the library.
#ifndef VELTO_SRC_BASE_DEVICE_STATE_H
#define VELTO_SRC_BASE_DEVICE_STATE_H

#include <mutex>

#include "base/device_table.h"

// Test hook for the readiness of a device: an undefined weak reference that no host
// resolves. A program that defines it is asked first for every device's readiness
// (device: its number in config.ini's order) and returns a Readiness value, or -1 to
// leave the device as start-up found it; tests use it to have a device out of order
// without a start-up. Declared in no public header; the library does not define it.
extern "C" __attribute__((weak, visibility("default"))) int velto_test_readiness(int device);

namespace velto {

enum class Readiness : int {
    NotStarted = 0,  // no start-up ran (or it is still running): entries behave as ever
    Disabled = 1,    // "disable" in config.ini, or not used by this role
    Ready = 2,       // every start-up step of the device succeeded
    NotReady = 3,    // a start-up step failed; the failure's text is kept
};

// The failure text of a device, its log line without the newline: at most 127 characters.
constexpr int kReadinessTextSize = 128;

void set_readiness(Device d, Readiness r, const char *text = nullptr);
Readiness readiness(Device d);
// Copies the device's failure text (empty unless NotReady) into out.
void readiness_text(Device d, char *out, int size);

// True when start-up left the device not ready, or disabled with its line closed: an
// entry that needs it fails at once and sends it nothing. Before a start-up every device
// is allowed (the entries behave as they always did).
bool device_refused(Device d);

// The device's line lock, held by an entry for its whole exchange.
std::mutex &device_lock(Device d);

// Held by a ruva_ entry while it uses a device: refuses a device that start-up left
// disabled or not ready, and otherwise keeps the status snapshot off the line until the
// entry is done. Usage: DeviceUse use(Device::Printer); if (!use) return VELTO_NOT_READY;
class DeviceUse {
  public:
    explicit DeviceUse(Device d);
    explicit operator bool() const { return lock_.owns_lock(); }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace velto

#endif
