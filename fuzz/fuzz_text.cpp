// Text helpers fed with outside text: the field splitter and the compact-time readers.
#include <cstring>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velto_fuzz::quiet_process();
    if (size < 2) return 0;
    // splitstr: first byte picks the delimiter, second the field width; at most one
    // field per input character can be produced.
    char delim = static_cast<char>(data[0]);
    int stride = 1 + data[1] % 64;
    std::vector<char> src(data + 2, data + size);
    src.push_back('\0');
    int len = static_cast<int>(src.size() - 1);
    std::vector<char> dst(static_cast<std::size_t>(stride) * (src.size() + 1), '\0');
    int n = splitstr(src.data(), len, delim, ';', 0, 0, 0, dst.data(), stride);
    if (n < 0 || n > len + 1) __builtin_trap();
    for (int i = 0; i < n; ++i) {
        if (memchr(dst.data() + static_cast<std::size_t>(i) * stride, '\0', stride) == nullptr) {
            __builtin_trap();
        }
    }

    // Compact-time readers: any text, NUL-terminated.
    char out[24], first[24], last[24];
    convert_bcdtimestr(src.data(), out);
    get_time_mins_long_value(src.data());
    get_time_difference_secs(src.data(), src.data());
    int w = get_weekdays(src.data());
    if (w < 0 || w > 6) __builtin_trap();
    get_validtime(src.data(), first, last);
    char up[5000];
    if (src.size() < sizeof up) Ucase(src.data(), up);
    return 0;
}
