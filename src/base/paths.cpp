#include "base/paths.h"

#include <cstdio>
#include <cstdlib>

namespace velto {

namespace {
constexpr const char kDefaultDataRoot[] = "/lpr_data";
}

const char *data_root() {
    const char *env = std::getenv("VELTO_DATA_ROOT");
    return (env != nullptr && env[0] != '\0') ? env : kDefaultDataRoot;
}

bool data_path(char *out, std::size_t size, const char *relative) {
    if (out == nullptr || size == 0) return false;
    int n = std::snprintf(out, size, "%s/%s", data_root(), relative);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace velto
