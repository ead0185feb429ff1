#!/bin/bash
# Checks the Debian packages that `./run package` built (amd64 and armhf) the way a
# kiosk board and an integrator's machine use them:
#   1. lintian on each package: no error and no warning;
#   2. the amd64 packages installed with dpkg; a C host program built against them with
#      pkg-config runs on a pseudo-terminal card line, and built with find_package; the
#      tools run from /usr/bin; python3-velto (Architecture: all) loads the installed
#      library, and its pytest fixture runs the installed velto-kiosk;
#   3. the armhf runtime package's contents (library, SONAME, architecture,
#      dependencies, Multi-Arch); the armhf library and development files installed
#      beside the amd64 ones, and an armhf host program loads the library under qemu-user;
#   4. purging the packages leaves the file system as it was.
# Installs into the running system, so it needs root (CI runs as root) and removes what
# it installed, also when a step fails.
#
#   tests/check_packages.sh PACKAGE_DIR
set -euo pipefail
dir=$(cd "${1:?usage: check_packages.sh PACKAGE_DIR}" && pwd)
# The product version names the library's file; the packages carry the build version.
product=$(sed -n 's/^project(velto_api VERSION \([0-9.]*\).*/\1/p' \
    "$(dirname "$0")/../CMakeLists.txt")
version=$(dpkg-deb -f "$(ls "$dir"/libvelto-api2_*_amd64.deb | tail -1)" Version 2>/dev/null) ||
    { echo "check_packages: no libvelto-api2 amd64 package in $dir" >&2; exit 1; }
packages=(libvelto-api2 libvelto-api-dev velto-tools)
python_deb=$dir/python3-velto_${version}_all.deb
work=$(mktemp -d)

fail() { echo "check_packages: $*" >&2; exit 1; }
purge_all() {
    dpkg -P python3-velto velto-tools libvelto-api-dev:amd64 libvelto-api-dev:armhf \
        libvelto-api2:amd64 libvelto-api2:armhf >/dev/null 2>&1 || true
}
cleanup() { purge_all; rm -rf "$work"; }
trap 'rm -rf "$work"' EXIT

[ "$(id -u)" -eq 0 ] || fail "installs packages: run as root"
for arch in amd64 armhf; do
    for p in "${packages[@]}"; do
        deb=$dir/${p}_${version}_${arch}.deb
        [ -f "$deb" ] || fail "missing $deb"
    done
done
[ -f "$python_deb" ] || fail "missing $python_deb"
[ "$(dpkg-deb -f "$python_deb" Architecture)" = all ] || fail "python3-velto is not Architecture: all"

# 1. lintian. Nothing is kept: any warning fails as an error does.
debs=("$dir"/*.deb)
echo "lintian: ${#debs[@]} packages"
if ! lintian --fail-on error,warning "${debs[@]}" > "$work/lintian.txt" 2>&1; then
    grep -v 'running with root privileges' "$work/lintian.txt" >&2
    fail "lintian found errors or warnings"
fi

# Everything dpkg and the packages may touch, to compare after the purge.
snapshot() {
    { find /usr /etc /var/lib/dpkg/info /var/lib/systemd -xdev 2>/dev/null || true; } | sort
}
# Packages of ours already on this machine are someone's installation: not ours to purge.
installed=$({ dpkg-query -W -f='${binary:Package} ${db:Status-Status}\n' 'libvelto-api*' \
    'velto-tools*' 'python3-velto*' 2>/dev/null || true; } | awk '$2 != "not-installed" {print $1}' | tr '\n' ' ')
if [ -n "$installed" ]; then
    fail "already installed here: $installed- remove them (dpkg -P) before this check"
fi
# From here on, what this check installs is purged however it ends.
trap cleanup EXIT
snapshot > "$work/before.txt"

# 2. amd64: installed with dpkg (the dependencies come from the machine's packages).
dpkg -i "$dir"/libvelto-api2_"$version"_amd64.deb "$dir"/libvelto-api-dev_"$version"_amd64.deb \
    "$dir"/velto-tools_"$version"_amd64.deb "$python_deb" > "$work/dpkg.txt" 2>&1 || {
    cat "$work/dpkg.txt" >&2
    fail "dpkg -i of the amd64 packages failed"
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
test -f "/usr/lib/$multiarch/libvelto_api.so.2" || fail "library not in /usr/lib/$multiarch"

# The host: the version and the sized converter, then the card terminal's start-up on
# a pseudo-terminal that stands in for the terminal's line (all other devices disabled
# in config.ini), which opens the line through the library's serial layer.
cat > "$work/host.c" <<'C'
#define _XOPEN_SOURCE 600
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velto_api.h>

int main(int argc, char **argv) {
    const char *v = ruva_version();
    if (strncmp(v, VELTO_API_VERSION_TEXT, strlen(VELTO_API_VERSION_TEXT)) != 0) {
        fprintf(stderr, "library %s, header %s\n", v, VELTO_API_VERSION_TEXT);
        return 1;
    }
    /* ASCII text is converted whole: "Parking fee (night)" and its NUL. */
    char out[64];
    size_t need = ruva_u2b_n("Parking fee (night)", out, sizeof out);
    if (need != 20 || strcmp(out, "Parking fee (night)") != 0) {
        fprintf(stderr, "ruva_u2b_n: %zu '%s'\n", need, out);
        return 1;
    }
    if (argc < 2) {
        printf("host: library %s loaded\n", v);
        return 0;
    }
    /* argv[1]: the data root, whose config/config.ini names the card terminal's line. */
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
    char path[512];
    snprintf(path, sizeof path, "%s/config/config.ini", argv[1]);
    FILE *f = fopen(path, "w");
    if (!f) return 1;
    fprintf(f, "station_id APM01\npms_host 127.0.0.1\napm_host 127.0.0.1\nreserved none\n"
               "hopper50 disable\nhopper10 disable\nhopper5 disable\nhopper1 disable\n"
               "bill disable\ncoin disable\nepay %s\nprinter disable\nqrcode disable\n",
            ptsname(master));
    fclose(f);
    int rc = ruva_init_api_test();
    printf("host: library %s loaded, card line %s opened, ruva_init_api_test %d\n", v,
           ptsname(master), rc);
    return rc == 0 ? 0 : 1;
}
C
# shellcheck disable=SC2046  # pkg-config's flags are separate words
gcc -std=c99 -Wall -Werror "$work/host.c" -o "$work/host" $(pkg-config --cflags --libs velto_api)
readelf -d "$work/host" | grep -q 'NEEDED.*libvelto_api.so.2' || fail "host not linked to the library"
# The CMake package of the development files finds the installed library too.
mkdir -p "$work/cmake-host"
cp "$work/host.c" "$work/cmake-host/"
cat > "$work/cmake-host/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(host C)
find_package(velto_api 2 REQUIRED)
add_executable(cmake-host host.c)
target_link_libraries(cmake-host PRIVATE velto::velto_api)
CMAKE
if ! { cmake -S "$work/cmake-host" -B "$work/cmake-host/build" &&
    cmake --build "$work/cmake-host/build"; } > "$work/cmake.txt" 2>&1; then
    cat "$work/cmake.txt" >&2
    fail "host with find_package(velto_api) failed to build"
fi
"$work/cmake-host/build/cmake-host" | grep -q "library $version loaded" ||
    fail "find_package host did not run"
root=$work/data-root
mkdir -p "$root/config" "$root/log"
(cd "$work" && VELTO_DATA_ROOT=$root timeout 60 ./host "$root") || fail "amd64 host failed"
# The tools run from /usr/bin, finding the library without a search path of their own.
for t in velto-check velto-cash-machine velto-print-render velto-kiosk; do
    if readelf -d "/usr/bin/$t" | grep -qE 'RPATH|RUNPATH'; then fail "$t carries a search path"; fi
done
velto-check --help | grep -q 'hopper 50|10|5|1 dispense N' || fail "velto-check does not run"
[ "$(velto-cash-machine --version)" = "velto-cash-machine $version" ] ||
    fail "velto-cash-machine does not run or is not $version"
[ "$(velto-kiosk --version)" = "velto-kiosk $version" ] || fail "velto-kiosk does not run or is not $version"
test -f /usr/share/doc/velto-tools/service.md || fail "the service guide is not installed"
dpkg-query -W -f='${Depends}' velto-tools | grep -q 'fonts-wqy-zenhei' ||
    fail "velto-tools does not depend on velto-print-render's font"
test -f /usr/lib/systemd/system/velto-cash-machine.service || test -f \
    /lib/systemd/system/velto-cash-machine.service || fail "no velto-cash-machine.service"

# The Python package: Debian's interpreter imports it from dist-packages and loads the
# installed library through it; pytest finds its plugin, whose fixture starts the
# installed velto-kiosk (from PATH) and the cash machine with it. Run from an empty
# folder with nothing of this tree or build in the environment.
mkdir -p "$work/py"
py_env() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/py" LC_ALL=C.UTF-8 "$@"; }
said=$(cd "$work/py" && py_env /usr/bin/python3 -c 'import velto; print(velto.__file__, velto.version())') ||
    fail "python3 -c 'import velto' failed"
[ "$said" = "/usr/lib/python3/dist-packages/velto/__init__.py $version" ] ||
    fail "python3-velto: $said (not dist-packages with library $version)"
cat > "$work/py/test_installed.py" <<'PY'
def test_the_simulated_kiosk_comes_up(velto_sim):
    assert velto_sim.data_root.is_dir()
PY
(cd "$work/py" && py_env timeout 300 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    --velto-required test_installed.py) > "$work/pytest.txt" 2>&1 || {
    cat "$work/pytest.txt" >&2
    fail "the installed pytest fixture did not run the installed velto-kiosk"
}
echo "python3-velto: velto $version imported, its fixture ran /usr/bin/velto-kiosk"

# 3. armhf: what the runtime package holds and declares.
deb=$dir/libvelto-api2_${version}_armhf.deb
[ "$(dpkg-deb -f "$deb" Architecture)" = armhf ] || fail "armhf package of another architecture"
[ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "armhf runtime package not Multi-Arch: same"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libcurl4 libssl3 libstdc++6; do
    echo "$depends" | grep -q "\b$d (>=" || fail "armhf Depends lacks $d: $depends"
done
dpkg-deb -x "$deb" "$work/armhf"
lib=$work/armhf/usr/lib/arm-linux-gnueabihf/libvelto_api.so.$product
test -f "$lib" || fail "armhf library not in /usr/lib/arm-linux-gnueabihf"
[ "$(readlink "$work/armhf/usr/lib/arm-linux-gnueabihf/libvelto_api.so.2")" = "libvelto_api.so.$product" ] \
    || fail "armhf SONAME link missing"
readelf -h "$lib" | grep -q 'Machine:.*ARM' || fail "armhf library is not an ARM object"
readelf -d "$lib" | grep -q 'SONAME.*\[libvelto_api.so.2\]' || fail "armhf library SONAME"
if readelf -d "$lib" | grep -qE 'RPATH|RUNPATH'; then fail "armhf library carries a search path"; fi

# Installed beside the amd64 copies (Multi-Arch: same), then built against and loaded by
# an armhf host under qemu-user.
dpkg -i "$deb" "$dir"/libvelto-api-dev_"$version"_armhf.deb > "$work/dpkg.txt" 2>&1 || {
    cat "$work/dpkg.txt" >&2
    fail "dpkg -i of the armhf packages failed"
}
# shellcheck disable=SC2046
arm-linux-gnueabihf-gcc -std=c99 -Wall -Werror "$work/host.c" -o "$work/host-armhf" \
    $(PKG_CONFIG_LIBDIR=/usr/lib/arm-linux-gnueabihf/pkgconfig pkg-config --cflags --libs velto_api)
readelf -h "$work/host-armhf" | grep -q 'Machine:.*ARM' || fail "armhf host is not an ARM program"
(cd "$work" && timeout 120 qemu-arm "$work/host-armhf") | grep -q "library $version loaded" \
    || fail "armhf host did not load the installed library under qemu-user"

# 4. Purge: nothing of the packages is left.
dpkg -P python3-velto velto-tools libvelto-api-dev:amd64 libvelto-api-dev:armhf \
    libvelto-api2:amd64 libvelto-api2:armhf > "$work/dpkg.txt" 2>&1 || {
    cat "$work/dpkg.txt" >&2
    fail "dpkg -P failed"
}
snapshot > "$work/after.txt"
if ! diff "$work/before.txt" "$work/after.txt" > "$work/left.txt"; then
    cat "$work/left.txt" >&2
    fail "removal left the file system changed"
fi
echo "package check passed: ${debs[*]##*/}"
