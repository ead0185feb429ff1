#!/bin/sh
# The hardening of what the packages ship, read back from the built files: the library
# and the installed tools (velto-cash-machine, velto-check, velto-print-render) are
# position-independent (the tools as PIE), have full RELRO with immediate binding, no
# text relocations, a non-executable stack, the stack protector in use and, in optimised
# builds without sanitizers, fortified C library calls.
# Arguments: source dir, build dir, library, C++ compiler of the build.
set -eu
bin=$2; lib=$3
status=0
fail() { echo "$1: $2"; status=1; }

type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$bin/CMakeCache.txt")
sanitize=$(sed -n 's/^VELTO_SANITIZE:[A-Z]*=//p' "$bin/CMakeCache.txt")

check() {  # file
    f=$1; name=$(basename "$f")
    dyn=$(readelf -dW "$f")
    seg=$(readelf -lW "$f")
    hdr=$(readelf -hW "$f")
    syms=$(nm -D "$f")
    echo "$hdr" | grep -q 'Type:[[:space:]]*DYN' || fail "$name" "not position-independent (PIE/PIC)"
    echo "$dyn" | grep -q -E '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || fail "$name" "no BIND_NOW (-z now)"
    echo "$seg" | grep -q 'GNU_RELRO' || fail "$name" "no GNU_RELRO segment (-z relro)"
    if echo "$dyn" | grep -q 'TEXTREL'; then fail "$name" "text relocations present"; fi
    if echo "$seg" | grep 'GNU_STACK' | grep -q 'RWE'; then fail "$name" "executable stack"; fi
    echo "$syms" | grep -q '__stack_chk_fail' ||
        fail "$name" "stack protector not in use (__stack_chk_fail missing)"
    case "$type" in
        Release|RelWithDebInfo|MinSizeRel)
            if [ "$sanitize" != "ON" ]; then
                echo "$syms" | grep -q -E ' U __[a-z_]+_chk(@|$)' ||
                    fail "$name" "no fortified C library calls (_FORTIFY_SOURCE) in an optimised build"
            fi
            ;;
    esac
}

checked=$(basename "$lib")
check "$lib"
# The tools the packages install; velto-print-render only in builds with the simulator.
for t in cash-machine/velto-cash-machine check/velto-check print-render/velto-print-render; do
    if [ -f "$bin/tools/$t" ]; then
        check "$bin/tools/$t"
        checked="$checked $(basename "$t")"
    elif [ "$t" != print-render/velto-print-render ]; then
        fail "$t" "not built"
    fi
done
[ $status -eq 0 ] && echo "hardening check passed ($type build): $checked"
exit $status
