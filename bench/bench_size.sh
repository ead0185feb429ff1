#!/bin/sh
# 5. Size of the stripped library for x86-64 and armhf, and its shared-library
#    dependencies. Arguments: the two library files (either may be missing).
set -eu
report() {
    line=$(printf '%-44s %-34s target: %-30s %s' "$1" "$2" "$3" "$4")
    echo "$line" >&2
    [ -n "${VELTO_BENCH_REPORT:-}" ] && echo "$line" >> "$VELTO_BENCH_REPORT"
    return 0
}
for lib in "$@"; do
    [ -f "$lib" ] || continue
    arch=$(readelf -h "$lib" | sed -n 's/.*Machine: *//p' | sed 's/Advanced Micro Devices //')
    tmp=$(mktemp)
    case "$arch" in
        ARM) arm-linux-gnueabihf-strip -o "$tmp" "$lib" ;;
        *) strip -o "$tmp" "$lib" ;;
    esac
    size=$(stat -c %s "$tmp")
    rm -f "$tmp"
    deps=$(readelf -d "$lib" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
    report "5. stripped library ($arch)" "$size bytes" "(figure)" "MET"
    report "5. dependencies ($arch)" "$deps" "(figure)" "MET"
done
