/*
 * Builds the library's file paths under one data root, taken from VELTO_DATA_ROOT when set and not
 * empty, else a fixed default, and syncs a folder's entries to disk. data_path writes into a
 * caller's buffer and refuses to truncate.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <unistd.h>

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
    // snprintf returns the length it wanted, so n >= size means the path was cut: with size 10,
    // "/lpr_data/x" needs 11 and fails, leaving out empty.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

void sync_folder(const char *dir) {
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace velto
