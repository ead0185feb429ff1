#!/usr/bin/env python3
"""The library's module graph: which module of src/ includes or calls which.

A module is a source file of src/ together with its internal header (src/base/log.cpp
and src/base/log_internal.h, src/net/apm_client.cpp and src/net/apm_client.h, ...); a
header that declares what one source file defines belongs to that file's module, a
header of inline code alone is a module of its own. Module A depends on module B when a
file of A includes a header of B, or when A's object file uses a symbol that B's object
file defines (a call, or a global it reads or writes). The public headers
(include/velto/) declare the exported functions of many modules and are not modules:
what a module uses through them shows as its symbol uses.

Fails (status 1) when two modules depend on each other, directly or round a longer
circle, and prints each circle. Also prints the graph between the library's folders
(base, net, epay, devices, print, api) and fails on a circle there.

Usage: check_module_graph.py SOURCE_DIR BUILD_DIR [--print]
       (BUILD_DIR: a build tree in which libvelto_api has been built)
"""
import os
import re
import subprocess
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# A name followed by "(", not called on an object ("port->open(" names no function
# of the header).
DECLARED = re.compile(r"(?<![.>\w])([A-Za-z_]\w*)\s*\(")
IDENT = re.compile(r"[A-Za-z_]\w*")
MEMBER_CALL = re.compile(r"(?:\.|->)\s*([A-Za-z_]\w*)\s*\(")


def strip_comments(text):
    text = re.sub(r"//[^\n]*", "", text)
    return re.sub(r"/\*.*?\*/", "", text, flags=re.S)


def defined_symbols(obj):
    """Mangled names defined by an object file; the plain names they carry; and of those
    the names of free functions and globals (at file scope or in namespace velto), the
    others being members of a class."""
    out = subprocess.run(["nm", "--defined-only", obj], capture_output=True, text=True,
                         check=True).stdout
    mangled = set()
    for line in out.splitlines():
        parts = line.split()
        # Strong definitions only: an inline function or template emitted as a weak
        # symbol in every object that uses it belongs to none of them.
        if len(parts) == 3 and parts[1] in "TDBRG":
            mangled.add(parts[2])
    plain, free = set(), set()
    if mangled:
        dem = subprocess.run(["c++filt"], input="\n".join(sorted(mangled)),
                             capture_output=True, text=True, check=True).stdout
        for name in dem.splitlines():
            base = name.split("(")[0]
            base = re.sub(r"<.*>", "", base)
            parts = base.split("::")
            plain.add(parts[-1])
            if len(parts) == 1 or parts[:-1] == ["velto"]:
                free.add(parts[-1])
    return mangled, plain, free


def undefined_symbols(obj):
    out = subprocess.run(["nm", "--undefined-only", obj], capture_output=True, text=True,
                         check=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def tarjan(nodes, edges):
    index, low, on_stack, stack, sccs = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            scc = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                scc.append(w)
                if w == v:
                    break
            sccs.append(sorted(scc))

    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return [s for s in sccs if len(s) > 1]


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    src_root = os.path.join(os.path.abspath(sys.argv[1]), "src")
    build = os.path.abspath(sys.argv[2])
    show = "--print" in sys.argv[3:]
    obj_root = os.path.join(build, "src", "CMakeFiles", "velto_api.dir")

    files = []
    for folder, _, names in os.walk(src_root):
        for n in names:
            if n.endswith((".cpp", ".h")):
                files.append(os.path.relpath(os.path.join(folder, n), src_root))
    sources = sorted(f for f in files if f.endswith(".cpp"))
    headers = sorted(f for f in files if f.endswith(".h"))

    # Each source file's object, its symbols, and what it includes.
    defined, plain, free, undefined, includes = {}, {}, {}, {}, {}
    for f in files:
        text = open(os.path.join(src_root, f), encoding="utf-8", errors="replace").read()
        includes[f] = [i for i in INCLUDE.findall(text) if os.path.isfile(os.path.join(src_root, i))]
    for s in sources:
        obj = os.path.join(obj_root, s + ".o")
        if not os.path.isfile(obj):
            print("missing object %s: build libvelto_api in %s first" % (obj, build))
            return 2
        defined[s], plain[s], free[s] = defined_symbols(obj)
        undefined[s] = undefined_symbols(obj)

    # The module of each file: a source file is its own; a header belongs to the source
    # file of the same name in its folder, else to the source file that includes it and
    # defines what it declares, else it is a module of inline code of its own.
    module = {s: s[:-4] for s in sources}
    for h in headers:
        stem = h[:-2]
        if stem + ".cpp" in module:
            module[h] = stem
            continue
        declared = set(DECLARED.findall(strip_comments(open(os.path.join(src_root, h)).read())))
        best, best_n = None, 0
        for s in sources:
            if h not in includes[s] or os.path.dirname(s) != os.path.dirname(h):
                continue
            n = len(declared & plain[s])
            if n > best_n:
                best, best_n = s, n
        module[h] = best[:-4] if best else stem

    owner = {}
    for s in sources:
        for sym in defined[s]:
            owner[sym] = module[s]

    edges = defaultdict(set)
    why = defaultdict(set)
    nodes = set(module.values())
    for f in files:
        m = module[f]
        for i in includes[f]:
            if module[i] != m:
                edges[m].add(module[i])
                why[(m, module[i])].add("includes " + i)
    # A header of inline code alone has no object: what its code names of another
    # module (a global or a free function, or a member function it calls on an object)
    # is its use of that module.
    for h in headers:
        m = module[h]
        if m + ".cpp" in sources:
            continue
        text = strip_comments(open(os.path.join(src_root, h)).read())
        names = set(IDENT.findall(text))
        called = set(MEMBER_CALL.findall(text))
        for s in sources:
            o = module[s]
            if o == m:
                continue
            used = (names & free[s]) | (called & plain[s])
            if used:
                edges[m].add(o)
                why[(m, o)].add("names " + ", ".join(sorted(used)[:3]))
    for s in sources:
        m = module[s]
        for sym in undefined[s]:
            o = owner.get(sym)
            if o is not None and o != m:
                edges[m].add(o)
                why[(m, o)].add("uses " + sym)

    status = 0
    circles = tarjan(nodes, edges)
    if show:
        for m in sorted(nodes):
            print("%s -> %s" % (m, ", ".join(sorted(edges[m])) or "(nothing)"))
    print("%d modules, %d dependencies between them" %
          (len(nodes), sum(len(v) for v in edges.values())))
    for c in circles:
        status = 1
        print("circle: " + " <-> ".join(c))
        for a in c:
            for b in c:
                if b in edges[a]:
                    demangled = []
                    for w in sorted(why[(a, b)])[:4]:
                        demangled.append(w)
                    print("    %s -> %s: %s" % (a, b, "; ".join(demangled)))
    if not circles:
        print("no module includes or calls one that includes or calls it back")

    # The folders: the library's layers.
    layer_edges = defaultdict(set)
    for a in nodes:
        for b in edges[a]:
            la, lb = a.split("/")[0], b.split("/")[0]
            if la != lb:
                layer_edges[la].add(lb)
    layers = sorted({m.split("/")[0] for m in nodes})
    for layer in layers:
        print("  %-8s -> %s" % (layer, ", ".join(sorted(layer_edges[layer])) or "(nothing)"))
    layer_circles = tarjan(set(layers), layer_edges)
    for c in layer_circles:
        status = 1
        print("folder circle: " + " <-> ".join(c))
        for a in c:
            for b in c:
                if b not in layer_edges[a]:
                    continue
                for m in sorted(nodes):
                    if m.split("/")[0] != a:
                        continue
                    for t in sorted(edges[m]):
                        if t.split("/")[0] == b:
                            print("    %s -> %s" % (m, t))
    return status


if __name__ == "__main__":
    sys.exit(main())
