#!/bin/sh
# Fuzzes the wire decoders and plan with libFuzzer for a fixed time, then keeps the inputs that
# add coverage, merged small, in tests/fuzz/corpus, where an ordinary test replays them.
#   scripts/fuzz.sh install     installs clang 16 and its fuzzer runtime (once)
#   scripts/fuzz.sh [SECONDS]   builds with clang into build-fuzz and fuzzes (default 600 s)
# A fault stops the run and leaves its input as build-fuzz/crash-* (or timeout-*, oom-*).
set -eu
cd "$(dirname "$0")/.."
if [ "${1:-}" = install ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends clang-16 libclang-rt-16-dev
  exit 0
fi
BUDGET=${1:-600}
BUILD=build-fuzz
# clang 16 is the first of Debian's to handle the conditionally trivial members of libstdc++ 12's
# std::expected; it does not announce the concepts level that header asks for.
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVANE_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
flock /tmp/mirvane-build.lock cmake --build "$BUILD" --target manifest_fuzz
FUZZ="$BUILD/tests/fuzz/manifest_fuzz"

found=$(mktemp -d)
merged=$(mktemp -d)
trap 'rm -rf "$found" "$merged"' EXIT
cp tests/fuzz/corpus/* "$found"/
# Inputs up to 4 KiB reach every branch of the decoders; larger ones only slow the search.
"$FUZZ" -max_total_time="$BUDGET" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict=tests/fuzz/manifest.dict -artifact_prefix="$BUILD/" "$found"
# The fewest inputs, old and new together, that cover all they cover.
"$FUZZ" -set_cover_merge=1 -max_len=4096 "$merged" tests/fuzz/corpus "$found" 2>/dev/null
rm -f tests/fuzz/corpus/*
cp "$merged"/* tests/fuzz/corpus/
echo "corpus: $(ls tests/fuzz/corpus | wc -l) inputs, $(du -sh tests/fuzz/corpus | cut -f1)"
