#!/bin/sh
# Installs the dependencies, builds, starts a local management server with demo content and runs
# the agent's main job against it, with a data directory inside the build tree. Stop with Ctrl+C.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
DATA="$BUILD_DIR/demo-data"
mkdir -p "$DATA"
URL_FILE="$BUILD_DIR/demo-server.url"
rm -f "$URL_FILE"
"$BUILD_DIR/tools/mirvane-demo-server" > "$URL_FILE" &
SERVER_PID=$!
trap 'kill $SERVER_PID 2>/dev/null || true' EXIT INT TERM
i=0
while [ ! -s "$URL_FILE" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
SERVER=$(head -n 1 "$URL_FILE")
echo "demo server: $SERVER; data directory: $DATA; log: $DATA/agent.log"
"$BUILD_DIR/src/app/mirvane-agent" run -data "$DATA" -server "$SERVER"
