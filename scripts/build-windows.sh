#!/bin/sh
# Cross-builds the agent for Windows 64-bit into ./build-windows (or $WINDOWS_BUILD_DIR) with Debian's
# mingw-w64, and with `test` runs its test programs under wine64. Extra arguments go to
# `cmake --build`. The libraries Debian has no Windows package of are built once into
# $MIRVANE_WINDOWS_DEPS (kept between runs and clones) and again only when their recipe changes.
# Compiling takes the machine-wide build lock, as scripts/build.sh does.
set -eu
cd "$(dirname "$0")/.."
. ./scripts/phase.sh
. ./scripts/ccache.sh
BUILD_DIR=${WINDOWS_BUILD_DIR:-build-windows}
MIRVANE_WINDOWS_DEPS=${MIRVANE_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/mirvane/windows-deps}
run_tests=""
if [ "${1:-}" = test ]; then
  run_tests=1
  shift
fi

phase windows-packages ./scripts/install-deps.sh windows
stamp=$(sha256sum scripts/windows-deps.sh | cut -d' ' -f1)
if [ "$(cat "$MIRVANE_WINDOWS_DEPS/stamp" 2>/dev/null)" != "$stamp" ]; then
  phase windows-deps ./scripts/windows-deps.sh "$MIRVANE_WINDOWS_DEPS"
fi
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ -n "${MIRVANE_WERROR:-}" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
    -DMIRVANE_WINDOWS_DEPS="$MIRVANE_WINDOWS_DEPS" -DMIRVANE_WERROR=${MIRVANE_WERROR:-OFF} \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$LAUNCHER" >/dev/null
fi
phase windows-build flock /tmp/mirvane-build.lock cmake --build "$BUILD_DIR" "$@"
# The executable to copy to a shop's PC: without its line tables, 6 MB instead of 36.
if [ "$BUILD_DIR/src/app/mirvane-agent.exe" -nt "$BUILD_DIR/mirvane-agent.exe" ]; then
  x86_64-w64-mingw32-strip -o "$BUILD_DIR/mirvane-agent.exe" "$BUILD_DIR/src/app/mirvane-agent.exe"
fi
if [ -n "$run_tests" ]; then
  phase windows-tests ./scripts/wine-tests.sh "$BUILD_DIR"
fi
