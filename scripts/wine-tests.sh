#!/bin/sh
# Runs the Windows test programs of a build directory (the first argument, ./build-windows by
# default) under wine64, through ctest. The first start makes Wine's prefix, $WINEPREFIX or
# ~/.wine; Wine's own diagnostics stay quiet unless WINEDEBUG asks for them.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build-windows}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Debian installs the 64-bit loader outside the search path.
PATH=/usr/lib/wine:$PATH
export PATH
if [ ! -f "${WINEPREFIX:-$HOME/.wine}/system.reg" ]; then
  wine64 wineboot -i >/dev/null 2>&1
fi
# The Wine server and its services, started by the first test program, would keep that test's
# output pipe open until they end: they are started apart, and end a few seconds after the last
# test. One already running (another run's, or the first start's) was started apart too.
wineserver -p5 </dev/null >/dev/null 2>&1 || true
wine64 wineboot </dev/null >/dev/null 2>&1
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2
