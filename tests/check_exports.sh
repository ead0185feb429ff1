#!/bin/sh
# The library's dynamic symbol table: every symbol listed in tests/exports/*.txt is
# exported (ruva_ entries under their plain names, everything else under its C++ name),
# and nothing of the simulator, the tests or the library's internal namespace is.
set -eu
src=$1; lib=$3
syms=$(mktemp)
trap 'rm -f "$syms"' EXIT
nm -D --defined-only "$lib" | awk '{print $3}' | sort -u > "$syms"
missing=0
for f in "$src"/tests/exports/*.txt; do
    grep -v -E '^\s*(#|$)' "$f" | while read -r s; do
        grep -qxF "$s" "$syms" || { echo "missing export: $s ($f)"; echo x >> "$syms.missing"; }
    done
done
if [ -s "$syms.missing" ]; then rm -f "$syms.missing"; exit 1; fi
rm -f "$syms.missing"
leaks=$(grep -E '(velto_sim|PtyDevice|velto_test|_ZN5velto|_ZNK5velto|testing)' "$syms" || true)
if [ -n "$leaks" ]; then echo "internal symbols exported:"; echo "$leaks"; exit 1; fi
echo "export check passed: $(wc -l < "$syms") symbols"
