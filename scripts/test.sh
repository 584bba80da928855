#!/bin/sh
# Installs the dependencies, builds everything and runs every test, then the Debian package test.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j2 --timeout 300
./scripts/package-test.sh
