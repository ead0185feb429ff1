#!/bin/sh
# The library's dynamic symbol table, as a host application links against it:
# - every function and global declared with VELTO_EXPORT in the public headers is
#   exported: a program that references each of them (compiled with the build's own
#   compiler) has no undefined symbol that the library does not define; the ruva_
#   entries under their plain names, everything else under its C++ name;
# - every symbol listed in tests/exports/*.txt is exported;
# - nothing of the simulator, the tests or the library's internal namespace is.
# Arguments: source dir, build dir, library, C++ compiler of the build.
set -eu
src=$1; build=$2; lib=$3; cxx=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u > "$work/defined"

# A program that takes the address of every exported declaration of the headers.
python3 - "$src/include" "$work/refs.cpp" "$work/c_names" <<'EOF'
import glob, re, sys
inc, out, c_names = sys.argv[1:4]
funcs, globs, plain = [], [], []
for path in sorted(glob.glob(inc + "/velto/*.h")):
    if path.endswith("/export.h"):
        continue
    text = open(path).read()
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    c_spans = [(m.start(), m.end()) for m in
               re.finditer(r"VELTO_EXTERN_C_BEGIN(.*?)VELTO_EXTERN_C_END", text, re.S)]
    for m in re.finditer(r"\bVELTO_EXPORT\b\s+([^;{]*?);", text, re.S):
        decl = m.group(1)
        f = re.match(r"[^(]*?\b(\w+)\s*\(", decl)
        if f and "[" not in decl.split("(")[0]:
            name = f.group(1)
            funcs.append(name)
            if any(a <= m.start() < b for a, b in c_spans):
                plain.append(name)
            continue
        g = re.search(r"\b(\w+)\s*(\[[^\]]*\]\s*)*$", decl.strip())
        if g:
            globs.append(g.group(1))
refs = ["reinterpret_cast<const void *>(&%s)" % n for n in funcs]
refs += ["static_cast<const void *>(&%s)" % n for n in globs]
with open(out, "w") as f:
    f.write('#include "velto_api.h"\n#include <cstdint>\n')
    f.write("const void *const velto_refs[] = {\n    %s};\n" % ",\n    ".join(refs))
    # MyPort, the one exported class: its constructor, destructor and members.
    f.write("int main() {\n    MyPort port;\n    unsigned char b[256] = {};\n"
            "    std::uintptr_t s = 0;\n"
            "    for (const void *r : velto_refs) s ^= reinterpret_cast<std::uintptr_t>(r);\n"
            "    return port.open(\"\", 0) + port.send(b, 0) + port.recv(b) + (s == 1);\n}\n")
with open(c_names, "w") as f:
    f.write("\n".join(plain) + "\n")
print("%d functions (%d with C linkage) and %d globals declared for export"
      % (len(funcs), len(plain), len(globs)))
EOF

# The build's include folder holds the generated version header.
"$cxx" -std=c++17 -fPIC -w -I"$src/include" -I"$build/include" -c "$work/refs.cpp" -o "$work/refs.o"
# Symbols of the C++ runtime and the C library that the program itself needs.
nm -u "$work/refs.o" | awk '{print $2}' | sed 's/@.*//' \
    | grep -v -E '^(_Unwind|__gxx_personality|__cxa_|__stack_chk|_GLOBAL_OFFSET_TABLE_|__aeabi_|_ZdlPv|_Znwj|_Znwm|memset$|memcpy$)' \
    | sort -u > "$work/needed"
status=0
missing=$(comm -23 "$work/needed" "$work/defined")
if [ -n "$missing" ]; then
    echo "declared in the public headers but not exported:"
    echo "$missing" | c++filt
    status=1
fi
while read -r name; do
    [ -z "$name" ] && continue
    grep -qxF "$name" "$work/defined" || { echo "C entry not exported under its plain name: $name"; status=1; }
done < "$work/c_names"
grep '^ruva_' "$work/c_names" > /dev/null || { echo "no ruva_ entry found in the headers"; status=1; }

for f in "$src"/tests/exports/*.txt; do
    for s in $(grep -v -E '^\s*(#|$)' "$f"); do
        grep -qxF "$s" "$work/defined" || { echo "missing export: $s ($f)"; status=1; }
    done
done

leaks=$(grep -E '(velto_sim|PtyDevice|velto_test|velto_fuzz|_ZN5velto|_ZNK5velto|testing)' "$work/defined" || true)
if [ -n "$leaks" ]; then
    echo "internal symbols exported:"
    echo "$leaks"
    status=1
fi
[ $status -eq 0 ] && echo "export check passed: $(wc -l < "$work/needed") header symbols, $(wc -l < "$work/defined") exported"
exit $status
