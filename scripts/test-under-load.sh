#!/usr/bin/env bash
# Runs the tests of an existing build while a CPU hog keeps every core of the
# run busy, as on a shared CI machine: one busy loop pinned to each core, and
# ctest pinned to the same cores with one job per core. The run is repeated
# and stops at the first failing one.
# Usage: scripts/test-under-load.sh [build-dir] [runs] [ctest arguments...]
#   build-dir  a configured and built tree (default build-test)
#   runs       how many runs in a row must pass (default 2)
# Environment: LOAD_CPUS, the cores for the hog and the tests as taskset
# takes them (default "0,1": a two-core machine; "all" for every core).
# Example: scripts/test-under-load.sh build-test 2 -R 'sparsedevice|minidaz'
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bash scripts/test-under-load.sh [build-dir] [runs] [ctest arguments...]"
  echo "  build-dir  a configured and built tree (default build-test)"
  echo "  runs       how many runs in a row must pass (default 2)"
  echo "Runs the build's tests (ctest) while busy loops keep the cores of the run"
  echo "busy; LOAD_CPUS chooses the cores (default \"0,1\"; \"all\": every core)."
  echo "example: bash scripts/test-under-load.sh build-test 20 -R 'RunCommand'"
}
case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
  -*)
    echo "test-under-load.sh: '$1' is not a build directory" >&2
    echo "  (options follow it and the runs)" >&2
    usage >&2
    exit 2
    ;;
esac

BUILD_DIR="${1:-build-test}"
shift || true
RUNS="${1:-2}"
shift || true
if ! [[ "$RUNS" =~ ^[1-9][0-9]*$ ]]; then
  echo "test-under-load.sh: runs: '$RUNS' is not a number of runs (1 or more)" >&2
  usage >&2
  exit 2
fi
CPUS="${LOAD_CPUS:-0,1}"
[ "$CPUS" = all ] && CPUS="0-$(($(nproc --all) - 1))"

if [ ! -f "$BUILD_DIR/CTestTestfile.cmake" ]; then
  echo "no tests in $BUILD_DIR: build it first (scripts/test.sh builds build-test)" >&2
  exit 2
fi

# The cores of the list, one per line ("0,2-3" gives 0, 2 and 3).
cores=()
IFS=, read -ra parts <<<"$CPUS"
for part in "${parts[@]}"; do
  if [[ "$part" == *-* ]]; then
    for ((core = ${part%-*}; core <= ${part#*-}; core++)); do cores+=("$core"); done
  else
    cores+=("$part")
  fi
done

hogs=()
stop_hogs() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}
trap stop_hogs EXIT
for core in "${cores[@]}"; do
  taskset -c "$core" sh -c 'while :; do :; done' &
  hogs+=("$!")
done
echo "load: ${#hogs[@]} busy loops on cores $CPUS; ctest -j${#cores[@]} on them"

for ((run = 1; run <= RUNS; run++)); do
  echo "run $run of $RUNS"
  start=$SECONDS
  if ! (cd "$BUILD_DIR" && taskset -c "$CPUS" ctest --output-on-failure -j"${#cores[@]}" --timeout 300 "$@"); then
    echo "run $run failed after $((SECONDS - start)) s"
    exit 1
  fi
  echo "run $run passed in $((SECONDS - start)) s"
done
