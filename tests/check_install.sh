#!/bin/sh
# Installs the library into a scratch prefix and builds two small host programs outside
# the tree against it: one with find_package(velto_api), one with pkg-config, plus a C
# program that includes the public header. Each host runs against the installed library.
set -eu
src=$1; build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
# A plain build of the library alone (the suite's own build may carry sanitizers, which
# a host program would have to be built with too).
cmake -S "$src" -B "$work/lib-build" -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_TESTS=OFF \
    -DVELTO_BUILD_SIM=OFF >/dev/null
cmake --build "$work/lib-build" -j2 >/dev/null
cmake --install "$work/lib-build" --prefix "$prefix" >/dev/null

mkdir -p "$work/host"
cat > "$work/host/host.cpp" <<'CPP'
#include <velto_api.h>
#include <cstdio>
int main() {
    char compact[] = "261206172509";
    MyPort port;
    unsigned char buf[255];
    std::printf("weekday=%d recv=%d\n", get_weekdays(compact), port.recv(buf));
    return get_weekdays(compact) == 0 && port.recv(buf) == -1 ? 0 : 1;
}
CPP
cat > "$work/host/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(host CXX)
find_package(velto_api REQUIRED)
add_executable(host host.cpp)
target_link_libraries(host PRIVATE velto::velto_api)
CMAKE
cmake -S "$work/host" -B "$work/host-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/host-build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib:$prefix/lib/$(gcc -print-multiarch 2>/dev/null || true)" "$work/host-build/host"

libdir=$(dirname "$(find "$prefix" -name velto_api.pc | head -1)")
export PKG_CONFIG_PATH="$libdir"
g++ -std=c++17 "$work/host/host.cpp" -o "$work/host-pc" $(pkg-config --cflags --libs velto_api)
LD_LIBRARY_PATH="$prefix/lib:$libdir/.." "$work/host-pc"

# The C part of the header (the ruva_ entries) must compile as C.
printf '#include <velto_api.h>\nint main(void) { return 0; }\n' > "$work/host/c_host.c"
gcc -std=c99 -Wall -Werror $(pkg-config --cflags velto_api) -c "$work/host/c_host.c" -o "$work/c_host.o"

# The installed library carries its SONAME.
soname=$(readelf -d "$libdir/../libvelto_api.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
test "$soname" = "libvelto_api.so.2"
# The technician's check tool and its man page come with the library, and the tool runs
# from the prefix without LD_LIBRARY_PATH.
test -f "$prefix/share/man/man1/velto-check.1"
"$prefix/bin/velto-check" --help | grep -q 'hopper 50|10|5|1 dispense N'

# The cash machine's program runs from the prefix without LD_LIBRARY_PATH, and its
# systemd unit is installed where Debian's units go, naming the installed program.
# (with the build version: product version, commit count and hash, or "0.nogit").
"$prefix/bin/velto-cash-machine" --version |
    grep -qxE "velto-cash-machine [0-9]+\.[0-9]+\.[0-9]+\+[0-9A-Za-z.+~]+"
unit=$prefix/lib/systemd/system/velto-cash-machine.service
grep -qx 'ExecStart=/.*/bin/velto-cash-machine' "$unit"
grep -qx 'Restart=on-failure' "$unit"
grep -qx 'Environment=VELTO_DATA_ROOT=/lpr_data' "$unit"
grep -qx 'After=network-online.target' "$unit"
# The unit and the kiosk application's example unit are sound to systemd, checked with
# the program at its scratch path (the example's program is the site's own).
if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir "$work/units"
    sed "s|^ExecStart=.*|ExecStart=$prefix/bin/velto-cash-machine|" "$unit" \
        > "$work/units/velto-cash-machine.service"
    sed "s|^ExecStart=.*|ExecStart=/bin/true|" "$src/docs/kiosk-app.service.example" \
        > "$work/units/kiosk-app.service"
    verify=$(cd "$work/units" && systemd-analyze verify --man=no ./velto-cash-machine.service \
        ./kiosk-app.service 2>&1) || { printf '%s\n' "$verify"; exit 1; }
    if [ -n "$verify" ]; then printf '%s\n' "$verify"; exit 1; fi
else
    echo "systemd-analyze not found: the units' syntax is not checked"
fi

echo "install check passed ($soname)"
