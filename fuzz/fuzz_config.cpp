// The configuration file: any bytes as config.ini. Every slot stays terminated inside
// its 50 characters and every flag is 0 or 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/device_table.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velto_fuzz::quiet_process();
    std::string path = std::string(std::getenv("VELTO_DATA_ROOT")) + "/config/config.ini";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    init_config();
    for (int i = 0; i < velto::kConfigSlots; ++i) {
        const char *slot = config + velto::kConfigSlotSize * i;
        if (memchr(slot, '\0', velto::kConfigSlotSize) == nullptr) std::abort();
    }
    for (const velto::DeviceInfo &d : velto::kDevices) {
        if (enable_com[d.flag] != 0 && enable_com[d.flag] != 1) std::abort();
    }
    return 0;
}
