#!/bin/sh
# The shipped library's hardening, read back from the built file: position-independent,
# full RELRO with immediate binding, no text relocations, a non-executable stack, the
# stack protector in use and, in optimised builds without sanitizers, fortified C
# library calls.
# Arguments: source dir, build dir, library, C++ compiler of the build.
set -eu
bin=$2; lib=$3
status=0
fail() { echo "$*"; status=1; }

dyn=$(readelf -dW "$lib")
seg=$(readelf -lW "$lib")
hdr=$(readelf -hW "$lib")
syms=$(nm -D "$lib")

echo "$hdr" | grep -q 'Type:[[:space:]]*DYN' || fail "not a position-independent shared object"
echo "$dyn" | grep -q -E '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || fail "no BIND_NOW (-z now)"
echo "$seg" | grep -q 'GNU_RELRO' || fail "no GNU_RELRO segment (-z relro)"
echo "$dyn" | grep -q 'TEXTREL' && fail "text relocations present"
echo "$seg" | grep 'GNU_STACK' | grep -q 'RWE' && fail "executable stack"
echo "$syms" | grep -q '__stack_chk_fail' || fail "stack protector not in use (__stack_chk_fail missing)"

type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$bin/CMakeCache.txt")
sanitize=$(sed -n 's/^VELTO_SANITIZE:[A-Z]*=//p' "$bin/CMakeCache.txt")
case "$type" in
    Release|RelWithDebInfo|MinSizeRel)
        if [ "$sanitize" != "ON" ]; then
            echo "$syms" | grep -q -E ' U __[a-z_]+_chk(@|$)' \
                || fail "no fortified C library calls (_FORTIFY_SOURCE) in an optimised build"
        fi
        ;;
esac
[ $status -eq 0 ] && echo "hardening check passed ($type build)"
exit $status
