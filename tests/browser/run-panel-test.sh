#!/bin/sh
# The front panel end to end in a real browser: run-panel-test.sh VELTO_KIOSK OUT_DIR
# Skips (status 77) under emulation, and outside CI when chromium, node or the pinned
# playwright-core (scripts/install-deps) are missing; in CI a missing one fails.
here=$(cd "$(dirname "$0")" && pwd)
if [ -n "${VELTO_TEST_EMULATED:-}" ]; then
    echo "panel_browser: native only (starts velto-kiosk and chromium directly)"
    exit 77
fi
missing=""
[ -x /usr/bin/chromium ] || missing="$missing chromium"
command -v node >/dev/null 2>&1 || missing="$missing node"
[ -f "$here/node_modules/playwright-core/package.json" ] || missing="$missing playwright-core"
if [ -n "$missing" ]; then
    if [ -n "${CI:-}" ]; then
        echo "panel_browser: missing:$missing (scripts/install-deps installs them)" >&2
        exit 1
    fi
    echo "panel_browser: SKIPPED, missing:$missing (scripts/install-deps installs them)"
    exit 77
fi
rm -rf "$2" && mkdir -p "$2" || exit 1
exec node "$here/panel-e2e.js" "$1" "$2"
