#!/bin/sh
# The kiosk board (armhf, 32-bit) is built with 64-bit file offsets (_FILE_OFFSET_BITS=64).
# That must not change the library's exported interface, or a host compiled without the
# flag would pass the library arguments of another size. The check compiles a program
# that refers to every exported function and global of the public headers twice with the
# board's compiler, without and with the flag, and compares what a host sees: the symbol
# names (C++ names carry their parameter types) and the debug information's description
# of every type they use (names, sizes, member offsets).
#
# It also says what 64-bit time (_TIME_BITS=64, the default of Debian 13's armhf packages)
# would change: the comparison must notice the difference (or the check could not see
# one) and lists the exported declarations it touches.
# Arguments: source dir, build dir, library (unused), C++ compiler for a 32-bit target.
set -eu
src=$1; build=$2; cxx=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo 'int probe[sizeof(void *) == 4 ? 1 : -1];' > "$work/probe.cpp"
if ! "$cxx" -c "$work/probe.cpp" -o "$work/probe.o" 2>/dev/null; then
    echo "check_abi_large_files: $cxx does not build for a 32-bit target"
    exit 1
fi

# A program that takes the address of every exported declaration, each into a variable of
# its own type, so that the debug information describes each declaration's type.
python3 - "$src/include" "$work/refs.cpp" <<'PY'
import glob, re, sys
inc, out = sys.argv[1:3]
names = []
for path in sorted(glob.glob(inc + "/velto/*.h")):
    if path.endswith("/export.h"):
        continue
    text = open(path).read()
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    for m in re.finditer(r"\bVELTO_EXPORT\b\s+([^;{]*?);", text, re.S):
        decl = m.group(1)
        f = re.match(r"[^(]*?\b(\w+)\s*\(", decl)
        if f and "[" not in decl.split("(")[0]:
            names.append(f.group(1))
            continue
        g = re.search(r"\b(\w+)\s*(\[[^\]]*\]\s*)*$", decl.strip())
        if g:
            names.append(g.group(1))
with open(out, "w") as f:
    f.write('#include "velto_api.h"\n')
    for i, n in enumerate(names):
        f.write("auto *const velto_ref_%s = &%s;\n" % (n, n))
    f.write("MyPort velto_ref_port;\n")
print("%d exported declarations" % len(names))
PY

walk='
import re, sys
dies, stack, cur = {}, [], None
for line in sys.stdin:
    m = re.match(r" *<(\d+)><([0-9a-f]+)>: Abbrev Number: (\d+)(?: \((DW_TAG_\w+)\))?", line)
    if m:
        depth, off = int(m.group(1)), int(m.group(2), 16)
        if m.group(4) is None:  # the end of a list of children
            continue
        cur = {"tag": m.group(4)[7:], "attrs": {}, "kids": []}
        dies[off] = cur
        del stack[depth:]
        if stack:
            dies[stack[-1]]["kids"].append(off)
        stack.append(off)
        continue
    m = re.match(r" *<[0-9a-f]+> +DW_AT_(\w+) *: *(.*)", line)
    if m and cur is not None:
        v = re.sub(r"\(indirect (line )?string, offset: 0x[0-9a-f]+\): ", "", m.group(2)).strip()
        cur["attrs"][m.group(1)] = v
KEEP = ("name", "byte_size", "data_member_location", "upper_bound", "linkage_name")
# A type is written out in full where it is first met, later by its head line only.
shown = set()
def text(off, depth):
    d = dies[off]
    a = d["attrs"]
    head = "  " * depth + d["tag"] + "".join(" %s=%s" % (k, a[k]) for k in KEEP if k in a)
    if off in shown:
        return [head + " (above)"]
    shown.add(off)
    out = [head]
    for k in d["kids"]:
        out += text(k, depth + 1)
    t = re.match(r"<0x([0-9a-f]+)>", a.get("type", ""))
    if t and int(t.group(1), 16) in dies:
        out += text(int(t.group(1), 16), depth + 1)
    return out
sys.setrecursionlimit(100000)
for off, d in sorted(dies.items()):
    if d["tag"] == "variable" and d["attrs"].get("name", "").startswith("velto_ref_"):
        print("\n".join(text(off, 0)))
'

describe() {  # name, extra compiler flags: symbol names and type descriptions
    name=$1; shift
    "$cxx" -std=c++17 -g -O0 -w "$@" -I"$src/include" -I"$build/include" -c "$work/refs.cpp" \
        -o "$work/$name.o"
    nm -u "$work/$name.o" | awk '{print $2}' | sort > "$work/$name.symbols"
    # Each exported declaration's type, followed through the debug information: tags,
    # names, sizes, member offsets and array bounds, nested; nothing else of the headers.
    readelf --debug-dump=info "$work/$name.o" | python3 -c "$walk" > "$work/$name.types"
}

describe plain
describe lfs -D_FILE_OFFSET_BITS=64
describe time64 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64

status=0
if ! diff -u "$work/plain.symbols" "$work/lfs.symbols" > "$work/diff" ||
    ! diff -u "$work/plain.types" "$work/lfs.types" >> "$work/diff"; then
    echo "check_abi_large_files: _FILE_OFFSET_BITS=64 changes the exported interface:"
    cat "$work/diff"
    status=1
fi

# What 64-bit time would change, found the same way.
if diff -u "$work/lfs.types" "$work/time64.types" > "$work/time64.diff" &&
    diff -u "$work/lfs.symbols" "$work/time64.symbols" >> "$work/time64.diff"; then
    echo "64-bit time (_TIME_BITS=64): no exported declaration changes"
else
    # The names of the changed types and members, without the C library's own typedefs
    # (__time64_t ...) and the base types (long, long long).
    touched=$(grep -E '^[-+]' "$work/time64.diff" | grep -v -E '^(\+\+\+|---)' |
        grep -v -E '^[-+] *base_type' | grep -o -E 'name=[A-Za-z_0-9]+' | sed 's/name=//' |
        grep -v '^__' | sort -u | tr '\n' ' ')
    echo "64-bit time (_TIME_BITS=64) would change the exported interface (a new SONAME):" \
        "types and members touched: $touched"
    refs=$(for t in $touched; do
        grep -h -E "\b$t\b" "$src"/include/velto/*.h | grep VELTO_EXPORT || true; done | sort -u)
    [ -n "$refs" ] && echo "exported declarations using them:" && echo "$refs"
fi
if cmp -s "$work/plain.types" "$work/time64.types"; then
    echo "check_abi_large_files: the comparison sees no difference even for 64-bit time"
    echo "(struct timeval is exported as tval): it cannot be trusted"
    status=1
fi
[ $status -eq 0 ] && echo "ABI check passed: _FILE_OFFSET_BITS=64 leaves the exported interface as it is"
exit $status
