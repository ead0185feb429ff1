#!/bin/sh
# The build version (cmake/version.cmake):
#   1. this build names this tree's commit: count and hash from git, and every tool of
#      the build prints it with --version (the library's ruva_version());
#   2. a tree without git history gets <product>+0.nogit; a version named on the cmake
#      command line is taken, a malformed one refused;
#   3. the versions sort the way apt must upgrade them (dpkg --compare-versions);
# and the Python package's version is the product version.
# Arguments: source dir, build dir, library, C++ compiler of the build.
set -eu
src=$1; bin=$2
status=0
fail() { echo "check_version: $*"; status=1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

product=$(sed -n 's/^project(velto_api VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
computed() {  # source dir [cmake args...]: the version cmake/version.cmake gives that tree
    d=$1; shift
    cmake "$@" -DSOURCE_DIR="$d" -DBASE_VERSION="$product" -P "$src/cmake/version.cmake" 2>&1
}

# 1. This tree.
expected=$(computed "$src")
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1 &&
    [ "$(cd "$(git -C "$src" rev-parse --show-toplevel)" && pwd -P)" = "$(cd "$src" && pwd -P)" ]; then
    git_version="$product+$(git -C "$src" rev-list --count HEAD).g$(git -C "$src" rev-parse --short=10 HEAD)"
    [ "$expected" = "$git_version" ] || fail "version.cmake gives $expected, git says $git_version"
fi
# The tools of this build, when they are programs for this machine (a cross build's
# velto-cash-machine is checked by its own tests under the emulator).
machine() { readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p'; }
here=$(machine "$(readlink -f /bin/sh)")
for t in cash-machine/velto-cash-machine check/velto-check print-render/velto-print-render \
    kiosk/velto-kiosk; do
    exe=$bin/tools/$t
    [ -x "$exe" ] && [ "$(machine "$exe")" = "$here" ] || continue
    out=$("$exe" --version 2>&1) || true
    [ "$out" = "$(basename "$t") $expected" ] ||
        fail "$(basename "$t") --version says \"$out\", not \"$(basename "$t") $expected\" (stale build?)"
done

# The Python package carries the product version (pip's metadata has no build part).
py_version=$(sed -n 's/^version = "\(.*\)"$/\1/p' "$src/python/pyproject.toml")
[ "$py_version" = "$product" ] ||
    fail "python/pyproject.toml says version $py_version, the product is $product"

# 2. Without git: a copy of the tree's version script in a folder of its own.
mkdir -p "$work/tarball"
[ "$(computed "$work/tarball")" = "$product+0.nogit" ] || fail "no nogit fallback: $(computed "$work/tarball")"
[ "$(computed "$work/tarball" -DVELTO_BUILD_VERSION="$product+5.tar1")" = "$product+5.tar1" ] ||
    fail "VELTO_BUILD_VERSION not taken"
for bad in "9.9.9+1" "$product+1 2" "$product+a_b" "$product-1:x"; do
    if computed "$work/tarball" -DVELTO_BUILD_VERSION="$bad" >"$work/out" 2>&1; then
        fail "VELTO_BUILD_VERSION=\"$bad\" accepted"
    elif ! grep -q 'must start with the product version' "$work/out"; then
        fail "VELTO_BUILD_VERSION=\"$bad\" refused without its reason: $(cat "$work/out")"
    fi
done

# 3. Each row: older newer. The commit count decides (numerically, not as text), the
# hash never does; a tree without history sorts below every build of its product
# version; a new product version above every build of the old one.
while read -r older newer; do
    dpkg --compare-versions "$older" lt "$newer" || fail "$older does not sort below $newer"
done <<ROWS
2.1.2 $product+0.nogit
$product+0.nogit $product+1.g0000000000
$product+9.gffffffffff $product+10.g0000000000
$product+99.g1111111111 $product+100.g0000000000
$product+208.gdc8e983185 $product+209.g0123456789
$product+20000.gffffffffff 2.2.1+1.g0000000000
2.2.9+5.gabcdef0123 2.10.0+1.g0000000000
ROWS

[ $status -eq 0 ] && echo "version check passed: $expected"
exit $status
