#!/bin/sh
# The velto Python package installs with pip from the tree without network, the way
# docs/python.md tells a developer to (Debian's pip installs only into a virtual
# environment):
#   1. `pip install ./python` in a virtual environment made with --system-site-packages;
#      --no-index makes any attempt to reach a package index fail. The installed package
#      loads the library of this build, carries py.typed and names its pytest plugin;
#      pytest, started from elsewhere, loads the plugin from the installed package, once,
#      also when -p velto.pytest_plugin names it again;
#   2. its source archive builds and installs the same way;
#   3. `pip install -e ./python` runs the tree's own package;
#   4. nothing is written into the tree.
# Arguments: source dir, library. VELTO_SANITIZER_PRELOAD as for run-pytest.
set -eu
src=$1; library=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_python_package: $*" >&2; exit 1; }
python=${VELTO_PYTHON:-/usr/bin/python3}
[ -x "$python" ] || python=python3
before=$(git -C "$src" status --porcelain --ignored -- python 2>/dev/null || true)

"$python" -m venv --system-site-packages "$work/venv" ||
    fail "no virtual environment (scripts/install-deps installs python3-venv)"
venv_python=$work/venv/bin/python
pip() { "$venv_python" -m pip --disable-pip-version-check --no-cache-dir -q "$@"; }
export PYTHONDONTWRITEBYTECODE=1

# What the installed package says, run from a folder outside the tree so that the tree's
# own package cannot be imported instead.
mkdir -p "$work/elsewhere"
installed() {  # expected folder of the package
    (cd "$work/elsewhere" && env VELTO_API_LIBRARY="$library" \
        ${VELTO_SANITIZER_PRELOAD:+LD_PRELOAD=$VELTO_SANITIZER_PRELOAD ASAN_OPTIONS=detect_leaks=0} \
        "$venv_python" - "$1" <<'PY'
import importlib.metadata as md
import pathlib
import sys

import velto

where = pathlib.Path(velto.__file__).resolve().parent
if where != pathlib.Path(sys.argv[1]).resolve():
    sys.exit(f"velto imported from {where}, not {sys.argv[1]}")
if not (where / "py.typed").is_file():
    sys.exit("py.typed is not installed: type checkers would ignore the package's types")
plugins = [e for e in md.entry_points(group="pytest11") if e.value == "velto.pytest_plugin"]
if len(plugins) != 1 or plugins[0].name != "velto.pytest_plugin":
    sys.exit(f"pytest11 entry points of velto: {plugins}")
print(velto.version())
PY
    )
}

# 1. The wheel, built by the package's own backend in pip's isolated environment.
pip install --no-index "$src/python" || fail "pip install ./python failed without network"
site=$("$venv_python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
version=$(installed "$site/velto") || fail "the installed package does not work"
[ -n "$version" ] || fail "the installed package's velto.version() is empty"
echo "pip install ./python: velto $version loaded from $site/velto"
printf 'def test_plugin(request):\n    assert request.config.pluginmanager.has_plugin("velto.pytest_plugin")\n' \
    > "$work/elsewhere/test_plugin.py"
for extra in "" "-p velto.pytest_plugin"; do
    # shellcheck disable=SC2086  # extra: none or two words
    (cd "$work/elsewhere" && "$venv_python" -m pytest -q -p no:cacheprovider $extra test_plugin.py) \
        > "$work/pytest.txt" 2>&1 || { cat "$work/pytest.txt" >&2; fail "pytest $extra with the installed plugin"; }
done
pip uninstall -y velto

# 2. The source archive, then a wheel from it.
"$venv_python" - "$src/python" "$work/sdist" <<'PY'
import sys
sys.path.insert(0, sys.argv[1] + "/backend")
import velto_build
velto_build.build_sdist(sys.argv[2])
PY
pip install --no-index "$work"/sdist/velto-*.tar.gz || fail "the source archive does not install"
installed "$site/velto" > /dev/null || fail "the package installed from its source archive does not work"
pip uninstall -y velto

# 3. Editable: the tree's own package.
pip install --no-index -e "$src/python" || fail "pip install -e ./python failed"
installed "$src/python/velto" > /dev/null || fail "the editable install does not import the tree's package"
pip uninstall -y velto

# 4. The tree as it was.
after=$(git -C "$src" status --porcelain --ignored -- python 2>/dev/null || true)
[ "$before" = "$after" ] || fail "installing wrote into the tree:
$after"
echo "python package check passed"
