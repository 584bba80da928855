#!/bin/sh
# Fails, naming the files, when a C++ source differs from the layout of .clang-format.
# ./scripts/check-format.sh --fix formats them instead.
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  # shellcheck disable=SC2086
  clang-format -i $files
  exit 0
fi
bad=""
for f in $files; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then bad="$bad $f"; fi
done
if [ -n "$bad" ]; then
  echo "not formatted (./scripts/check-format.sh --fix):"
  for f in $bad; do echo "  $f"; done
  exit 1
fi
