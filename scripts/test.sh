#!/bin/sh
# Installs the dependencies, builds everything and runs every test, then the Debian package test.
# Prints how long each phase took.
set -eu
cd "$(dirname "$0")/.."
. ./scripts/phase.sh
phase packages ./scripts/install-deps.sh
phase build ./scripts/build.sh
phase tests ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j2 --timeout 300
phase "package test" ./scripts/package-test.sh
