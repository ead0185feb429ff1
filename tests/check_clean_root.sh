#!/bin/bash
# The amd64 packages in a clean Debian root, as an integrator's fresh machine or a new
# kiosk board has them: a minimal root made from the Debian archive (mmdebstrap, the
# mirror and release apt uses on this machine) with only a C compiler, pkg-config and the
# packages' own dependencies from the archive. In it:
#   1. libvelto-api2 and libvelto-api-dev install with dpkg alone, and a C host builds with
#      exactly the README's `pkg-config --cflags --libs velto_api` and runs;
#   2. velto-tools: velto-print-render draws with the font its package depends on, and
#      refuses (exit 1, the cause said) when the font is gone;
#   3. python3-velto installs with dpkg alone (byte-compiled by its postinst), Debian's
#      python3 imports it and loads the installed library through it, and its purge
#      leaves nothing behind, byte code included;
#   4. velto-tools' maintainer scripts: without systemd they do nothing and succeed; under
#      systemd (stood in for by recording stubs) an install neither enables nor starts the
#      cash machine's service, an upgrade restarts it only if it runs (try-restart), a
#      removal stops it.
# The root is made once and kept as a tarball under build/clean-root (remade when the
# list of packages or the apt sources change; about a minute and 400 MB), then unpacked
# afresh for every run. Needs root (chroot) and the Debian mirror.
#
#   tests/check_clean_root.sh PACKAGE_DIR [CACHE_DIR]
set -euo pipefail
dir=$(cd "${1:?usage: check_clean_root.sh PACKAGE_DIR [CACHE_DIR]}" && pwd)
cache=${2:-$(cd "$(dirname "$0")/.." && pwd)/build/clean-root}
fail() { echo "check_clean_root: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "builds a root and chroots into it: run as root"
command -v mmdebstrap >/dev/null || fail "mmdebstrap missing (scripts/install-deps --arm)"

deb_of() {  # package [architecture]: the one amd64 (or that architecture's) .deb of it
    local f arch=${2:-amd64}
    f=$(ls "$dir/$1"_*_"$arch".deb 2>/dev/null) || true
    [ -n "$f" ] && [ "$(echo "$f" | wc -l)" -eq 1 ] || fail "need exactly one $1_*_$arch.deb in $dir"
    echo "$f"
}
lib=$(deb_of libvelto-api2)
dev=$(deb_of libvelto-api-dev)
tools=$(deb_of velto-tools)
python=$(deb_of python3-velto all)
version=$(dpkg-deb -f "$lib" Version)

# The packages' dependencies from the archive (the first of alternatives, versions
# dropped), without our own packages: pre-installed in the cached root, so that dpkg
# alone installs ours and nothing needs fetching per run.
deps=$(for d in "$lib" "$dev" "$tools" "$python"; do dpkg-deb -f "$d" Depends; done | tr ',' '\n' |
    sed -e 's/|.*//' -e 's/(.*)//' -e 's/:any//' -e 's/[[:space:]]//g' |
    grep -v -E '^$|^libvelto-api|^velto-tools$' | sort -u)
base=(gcc libc6-dev pkg-config)
# The release and mirrors apt uses here (the Debian archive's own, security included).
. /etc/os-release
suite=${VERSION_CODENAME:?no release codename in /etc/os-release}
mapfile -t sources < <(apt-get indextargets --format '$(SITE) $(RELEASE) $(TARGET_OF)' |
    awk -v s="$suite" '$3 == "deb" && ($2 == s || $2 == s "-updates" || $2 == s "-security")' |
    sort -u | awk '{print "deb " $1 " " $2 " main"}')
[ ${#sources[@]} -gt 0 ] || fail "apt has no source for $suite"

key=$(printf '%s\n' "$suite" "${base[@]}" $deps "${sources[@]}" | sha256sum | cut -c1-16)
tarball=$cache/root-$suite-amd64-$key.tar
mkdir -p "$cache"
if [ ! -f "$tarball" ]; then
    echo "clean root: making $tarball from the Debian archive (once)"
    rm -rf "$cache"/root-*.tar
    include=$(printf '%s,' "${base[@]}" $deps)
    if ! mmdebstrap --variant=minbase --mode=root --format=tar --architectures=amd64 \
        --include="${include%,}" "$suite" "$tarball.part" "${sources[@]}" \
        > "$cache/mmdebstrap.log" 2>&1; then
        tail -20 "$cache/mmdebstrap.log" >&2
        rm -rf "$tarball.part"
        fail "mmdebstrap failed (log: $cache/mmdebstrap.log)"
    fi
    mv "$tarball.part" "$tarball"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/velto-clean-root.XXXXXX")
trap 'rm -rf "$root"' EXIT
tar -C "$root" -xf "$tarball"
mkdir -p "$root/tmp/debs"
cp "$lib" "$dev" "$tools" "$python" "$root/tmp/debs/"
in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root LC_ALL=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
dpkg_in_root() {  # dpkg arguments; the output shown only on failure
    in_root dpkg "$@" > "$root/tmp/dpkg.txt" 2>&1 || {
        cat "$root/tmp/dpkg.txt" >&2
        fail "dpkg $* failed in the clean root"
    }
}

# 1. The library and its development files, then a host built the README's way.
dpkg_in_root -i "/tmp/debs/${lib##*/}" "/tmp/debs/${dev##*/}"
cat > "$root/tmp/host.c" <<'C'
#include <stdio.h>
#include <string.h>
#include <velto_api.h>

int main(void) {
    /* The product part of the build version is the headers' version. */
    const char *v = ruva_version();
    if (strncmp(v, VELTO_API_VERSION_TEXT, strlen(VELTO_API_VERSION_TEXT)) != 0) return 1;
    printf("%s\n", v);
    return 0;
}
C
# shellcheck disable=SC2016  # expanded by the root's shell
in_root sh -c 'cd /tmp && gcc -std=c99 -Wall -Werror host.c -o host $(pkg-config --cflags --libs velto_api)' \
    > "$root/tmp/gcc.txt" 2>&1 || {
    cat "$root/tmp/gcc.txt" >&2
    fail "the README's pkg-config command does not build a host in a clean root"
}
ran=$(in_root /tmp/host) || fail "the host built in the clean root does not run"
[ "$ran" = "$version" ] || fail "the host says the library is $ran, the package is $version"
echo "clean root: a C host built with pkg-config --cflags --libs velto_api runs ($ran)"

# 2. and 4. velto-tools. The stubs record what the maintainer scripts ask systemd for.
calls=/tmp/systemd-calls
for stub in deb-systemd-invoke systemctl deb-systemd-helper; do
    printf '#!/bin/sh\necho "%s $*" >> %s\n' "$stub" "$calls" > "$root/usr/local/sbin/$stub"
    chmod 755 "$root/usr/local/sbin/$stub"
done
asked() { cat "$root$calls" 2>/dev/null || true; }
expect_calls() {  # step, expected lines
    local step=$1; shift
    local want
    want=$(printf '%s\n' "$@" | sed '/^$/d')
    [ "$(asked)" = "$want" ] || fail "$step: systemd was asked for
$(asked)
instead of
$want"
    rm -f "$root$calls"
}
unit_enabled() { find "$root/etc/systemd/system" -name velto-cash-machine.service 2>/dev/null | grep -q .; }

# Without systemd (this root as it is): install and removal do nothing of it.
dpkg_in_root -i "/tmp/debs/${tools##*/}"
expect_calls "install without systemd" ""

# The renderer with the font its package pulled in, then without it. ESC @, a line,
# the paper cut.
printf '\033@Velto 123\n\033i\000' > "$root/tmp/capture.bin"
in_root velto-print-render /tmp/capture.bin /tmp/page.png > /dev/null 2>&1 ||
    fail "velto-print-render does not draw with fonts-wqy-zenhei installed"
[ -s "$root/tmp/page.png" ] || fail "velto-print-render wrote no page"
mv "$root/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc" "$root/tmp/font.ttc"
status=0
said=$(in_root velto-print-render /tmp/capture.bin /tmp/page2.png 2>&1) || status=$?
[ $status -eq 1 ] && echo "$said" | grep -q "cannot load the printer's font" ||
    fail "velto-print-render without its font: status $status, said: $said"
mv "$root/tmp/font.ttc" "$root/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
[ "$(in_root velto-cash-machine --version)" = "velto-cash-machine $version" ] ||
    fail "velto-cash-machine --version is not $version"

# 3. The Python package, beside the tools it depends on.
dpkg_in_root -i "/tmp/debs/${python##*/}"
said=$(in_root sh -c 'cd /tmp && python3 -c "import velto; print(velto.__file__, velto.version())"' 2>&1) ||
    fail "python3 -c 'import velto' failed in the clean root: $said"
[ "$said" = "/usr/lib/python3/dist-packages/velto/__init__.py $version" ] ||
    fail "python3-velto in the clean root: $said (not dist-packages with library $version)"
ls "$root"/usr/lib/python3/dist-packages/velto/__pycache__/*.pyc > /dev/null 2>&1 ||
    fail "python3-velto's modules were not byte-compiled on install"
dpkg_in_root -P python3-velto
[ ! -e "$root/usr/lib/python3/dist-packages/velto" ] ||
    fail "python3-velto's purge left $(find "$root/usr/lib/python3/dist-packages/velto" | head -5)"
echo "clean root: python3 imports velto from python3-velto and loads the library ($version)"

# Purged, so that the next install is a first one (a removed package's kept
# configuration would make it count as a reinstall).
dpkg_in_root -P velto-tools
expect_calls "removal without systemd" "deb-systemd-helper purge velto-cash-machine.service"

# Under systemd: what the scripts ask for at install, upgrade, removal and purge.
mkdir -p "$root/run/systemd/system"
dpkg_in_root -i "/tmp/debs/${tools##*/}"
expect_calls "install" "systemctl --system daemon-reload"
unit_enabled && fail "the install enabled velto-cash-machine.service"

# The next build: the same package with a higher version.
newer="$version+1"
in_root dpkg --compare-versions "$newer" gt "$version" || fail "$newer does not sort above $version"
mkdir -p "$root/tmp/next"
dpkg-deb -R "$tools" "$root/tmp/next/tree"
sed -i "s/^Version: .*/Version: $newer/" "$root/tmp/next/tree/DEBIAN/control"
dpkg-deb --root-owner-group -b "$root/tmp/next/tree" "$root/tmp/next/velto-tools.deb" > /dev/null
dpkg_in_root -i /tmp/next/velto-tools.deb
expect_calls "upgrade" "systemctl --system daemon-reload" \
    "deb-systemd-invoke try-restart velto-cash-machine.service"
unit_enabled && fail "the upgrade enabled velto-cash-machine.service"

dpkg_in_root -r velto-tools
expect_calls "removal" "deb-systemd-invoke stop velto-cash-machine.service" \
    "systemctl --system daemon-reload"
dpkg_in_root -P velto-tools
expect_calls "purge" "deb-systemd-helper purge velto-cash-machine.service"

echo "clean root check passed: ${lib##*/} ${dev##*/} ${tools##*/} ${python##*/}"
