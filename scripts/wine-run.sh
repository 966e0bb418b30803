#!/bin/sh
# Runs a Windows program under Wine with a prefix inside the build tree, so
# that tests never touch the user's own prefix. Creates the prefix once.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
: "${WINEPREFIX:=$here/build/wineprefix}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Wine turns Windows file names into Unix ones through the locale's charset;
# without a UTF-8 one (a fresh machine has no LANG) names with bytes past
# ASCII cannot be made, and tests of such paths would skip. The same locale
# for every caller, so that every test runs the same everywhere.
export LC_ALL="${VELMOTH_WINE_LOCALE:-C.UTF-8}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    # Tests start in parallel: one of them makes the prefix, the rest wait.
    flock "$WINEPREFIX.lock" sh -c '
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            wineboot -i >/dev/null 2>&1 || true
            wineserver -w || true
        fi'
fi
exec wine "$@"
