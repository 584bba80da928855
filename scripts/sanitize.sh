#!/bin/sh
# Builds the tests under the sanitizers, each in a build directory of its own, and runs them:
# every test program under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan), and the
# programs of the threaded modules under ThreadSanitizer (build-tsan). The build type "Sanitize"
# adds no flags of its own: -O1 keeps the builds short.
# Builds take the same machine-wide lock as scripts/build.sh.
set -eu
cd "$(dirname "$0")/.."

. ./scripts/ccache.sh
. ./scripts/phase.sh

# configure DIR FLAGS: a Ninja build of DIR with FLAGS for compiling and linking.
configure() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DMIRVANE_WERROR=ON -DMIRVANE_BENCH=OFF -DMIRVANE_TEST_TIMEOUT=600 \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$LAUNCHER" \
    -DCMAKE_CXX_FLAGS="-O1 -g1 -fno-omit-frame-pointer $2" \
    -DCMAKE_EXE_LINKER_FLAGS="$2" >/dev/null
}

# check NAME DIR TARGETS...: builds the test programs and runs their tests, each a timed phase.
check() {
  name=$1
  dir=$2
  shift 2
  phase "$name build" flock /tmp/mirvane-build.lock cmake --build "$dir" --target "$@"
  # Programs not built here have a placeholder test named <program>_NOT_BUILT.
  phase "$name tests" ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600 -E '_NOT_BUILT$'
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=second_deadlock_stack=1:halt_on_error=1

configure build-asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
check ASan+UBSan build-asan all

# Boost.Asio uses atomic_thread_fence, which TSan does not model; GCC warns on every use.
configure build-tsan "-fsanitize=thread -Wno-tsan"
check TSan build-tsan base_test agent_test client_test cache_test player_test
