// The configuration file: any bytes as config.ini. Every slot stays terminated inside
// its 50 characters and every flag is 0 or 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velto_fuzz::quiet_process();
    std::string path = std::string(std::getenv("VELTO_DATA_ROOT")) + "/config/config.ini";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    init_config();
    for (int i = 0; i < 13; ++i) {
        if (memchr(config + 50 * i, '\0', 50) == nullptr) std::abort();
    }
    for (int i = 0; i < 9; ++i) {
        if (enable_com[i] != 0 && enable_com[i] != 1) std::abort();
    }
    return 0;
}
