#!/bin/sh
# Installs the dependencies, builds, starts a local management server with demo content and runs
# the agent's main job against it, with a data directory inside the build tree. Stop with Ctrl+C.
# The agent pairs, downloads the demo media into its cache and plays as each file arrives; the
# server prints one line per play-log batch it receives, the agent's hello and
# heartbeats on the command channel, and the acks of a "show_id" and a "set_volume" it sends a
# minute after the agent connects (COMMAND_DELAY=5s ./scripts/demo.sh to see them sooner).
set -eu
cd "$(dirname "$0")/.."
MPV_ARGS=""
if [ ! -r /proc/asound/cards ] || ! grep -q '^ *[0-9]' /proc/asound/cards; then
  MPV_ARGS="--ao=null"
  echo "no sound card found: mpv plays with --ao=null; the log and the play-log lines show what would be heard"
else
  echo "playing the demo schedule on the default sound card"
fi
./scripts/install-deps.sh
./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
DATA="$BUILD_DIR/demo-data"
mkdir -p "$DATA"
URL_FILE="$BUILD_DIR/demo-server.out"
rm -f "$URL_FILE"
"$BUILD_DIR/tools/mirvane-demo-server" -command-delay "${COMMAND_DELAY:-1m}" > "$URL_FILE" &
SERVER_PID=$!
TAIL_PID=""
trap 'kill $SERVER_PID $TAIL_PID 2>/dev/null || true' EXIT INT TERM
i=0
while [ ! -s "$URL_FILE" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
SERVER=$(head -n 1 "$URL_FILE")
tail -n +2 -f "$URL_FILE" &
TAIL_PID=$!
echo "demo server: $SERVER; data directory: $DATA; log: $DATA/agent.log"
"$BUILD_DIR/src/app/mirvane-agent" run -data "$DATA" -server "$SERVER" -mpv-args "$MPV_ARGS"
