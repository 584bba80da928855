#!/bin/sh
# Runs the Windows test programs of a build directory (the first argument, ./build-windows by
# default) under wine64, through ctest, then the end-to-end run of its mirvane-agent.exe. The first
# start makes Wine's prefix, $WINEPREFIX or ~/.wine; Wine's own diagnostics stay quiet unless
# WINEDEBUG asks for them.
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
# The whole agent against the fake management server, then the tray on an X server of its own,
# clicked as the staff would: Linux programs of the Linux build ($MIRVANE_LINUX_BUILD_DIR, ./build
# by default), which they need beside this one.
LINUX_BUILD_DIR=${MIRVANE_LINUX_BUILD_DIR:-build}
if [ -f "$LINUX_BUILD_DIR/build.ninja" ]; then
  BUILD_DIR=$LINUX_BUILD_DIR ./scripts/build.sh --target wine_e2e_test wine_tray_e2e_test >/dev/null
  MIRVANE_WINDOWS_BUILD_DIR=$BUILD_DIR "$LINUX_BUILD_DIR/tests/e2e/wine_e2e_test"
  MIRVANE_WINDOWS_BUILD_DIR=$BUILD_DIR "$LINUX_BUILD_DIR/tests/e2e/wine_tray_e2e_test"
  # The service, the session task and the setup wizard, each in a Wine prefix of its own.
  BUILD_DIR=$LINUX_BUILD_DIR ./scripts/build.sh --target wine_install_test >/dev/null
  MIRVANE_WINDOWS_BUILD_DIR=$BUILD_DIR "$LINUX_BUILD_DIR/tests/e2e/wine_install_test"
else
  echo "no Linux build in $LINUX_BUILD_DIR: the end-to-end runs under Wine are left out"
fi
