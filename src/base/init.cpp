// Configuration file: 13 "label value" records naming the serial device of each
// peripheral or switching it off with "disable".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/init.h"
#include "base/paths.h"
#include "velto/base.h"

char config[650];
char enable_com[9];

namespace {

constexpr char kDisable[] = "disable";

// Reads the next blank-free token (any run of blanks, tabs or newlines separates
// tokens, as with "%s"). Keeps at most cap - 1 characters; the rest of an over-long
// token is read and dropped. False at end of file before a token starts.
bool read_token(FILE *f, char *out, int cap) {
    int c;
    do {
        c = std::fgetc(f);
    } while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f');
    if (c == EOF) return false;
    int n = 0;
    while (c != EOF &&
           !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) {
        if (n < cap - 1) out[n++] = static_cast<char>(c);
        c = std::fgetc(f);
    }
    out[n] = '\0';
    return true;
}

}  // namespace

int init_config() {
    if (!velto::read_config()) std::exit(0);
    return 0;
}

bool velto::read_config() {
    char path[300];
    velto::data_path(path, sizeof path, "config/config.ini");
    FILE *f = std::fopen(path, "re");  // "e": not inherited by started programs
    if (f == nullptr) return false;

    std::memset(config, 0, sizeof config);
    for (int i = 0; i < velto::kConfigSlots; ++i) {
        char label[300];
        if (!read_token(f, label, sizeof label)) break;
        if (!read_token(f, config + velto::kConfigSlotSize * i, velto::kConfigSlotSize)) break;
    }
    // Each device's flag follows its slot: only the exact word switches it off.
    for (std::size_t i = 0; i < sizeof enable_com; ++i) {
        const char *path = config + velto::kConfigSlotSize * (velto::kFirstDeviceSlot + i);
        enable_com[i] = std::strcmp(path, kDisable) != 0 ? 1 : 0;
    }
    (void)std::fclose(f);  // read-only: nothing to lose
    return true;
}
