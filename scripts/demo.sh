#!/bin/sh
# Installs the dependencies, builds, and runs the agent's main job with a data directory inside
# the build tree. Stop it with Ctrl+C.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
DATA="$BUILD_DIR/demo-data"
SERVER=${MIRVANE_SERVER:-http://127.0.0.1:8787}
mkdir -p "$DATA"
echo "data directory: $DATA; server: $SERVER; log: $DATA/agent.log"
exec "$BUILD_DIR/src/app/mirvane-agent" run -data "$DATA" -server "$SERVER"
