#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the tests.
# Usage: scripts/test.sh [build-dir] [extra cmake args...]
#
# The build runs one job a core, or as many as CMake's own
# CMAKE_BUILD_PARALLEL_LEVEL says, and says how many; the tests run one a
# core, at least four.
#
# The tests run under AddressSanitizer + UndefinedBehaviorSanitizer, in a
# build optimised lightly with line tables only (quicker to build; reports
# still name file and line), each target's files compiled in batches
# (-DZQ_UNITY=ON: half the CPU time). Extra arguments go to cmake after these and win:
# -DZQ_SANITIZE=OFF gives a plain build, -DZQ_SANITIZE=OFF -DZQ_TSAN=ON the
# ThreadSanitizer one.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-jobs.sh
build_jobs test.sh

bash scripts/install-deps.sh

BUILD_DIR="${1:-build-test}"
shift || true
CORES="$(nproc)"
# Most tests spend their time waiting on servers and time-outs, so a small
# machine runs at least four at once: on two cores that took a quarter to a
# third off each suite, and the suite is meant to pass on a busy machine anyway.
TEST_JOBS=$((CORES < 4 ? 4 : CORES))

# Tests on even in a build directory that the run command made without them.
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_SANITIZE=ON -DZQ_BUILD_TESTS=ON -DZQ_UNITY=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "$@"
echo "Building the tests in $BUILD_DIR ($BUILD_JOBS_SAID) ..."
cmake --build "$BUILD_DIR" -j"$BUILD_JOBS"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$TEST_JOBS" --timeout 300
