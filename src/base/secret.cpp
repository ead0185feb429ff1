#include "base/secret.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace velto {

ChannelKeys &channel_keys() {
    static ChannelKeys *keys = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        const long page = sysconf(_SC_PAGESIZE);
        const std::size_t size = page > 0 && static_cast<std::size_t>(page) >= sizeof(ChannelKeys)
                                     ? static_cast<std::size_t>(page)
                                     : sizeof(ChannelKeys);
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            // Out of core dumps always; out of swap when the limit on locked memory allows.
            (void)madvise(p, size, MADV_DONTDUMP);
            (void)mlock(p, size);
            keys = static_cast<ChannelKeys *>(p);  // anonymous pages start zeroed
        } else {
            static ChannelKeys fallback{};
            keys = &fallback;
        }
    });
    return *keys;
}

void wipe(void *p, std::size_t n) {
    explicit_bzero(p, n);
}

}  // namespace velto
