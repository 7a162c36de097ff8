#!/usr/bin/env bash
# Installs the Debian packages this project needs, only when some are missing.
# Usage: bash scripts/install-deps.sh [run | --help]
#   run   only what the run command needs to build and run joyrelay and
#         minidaz (no test, benchmark or fuzz packages)
# Without an argument: everything, for the tests, the benchmarks and the
# fuzz build too.
set -euo pipefail

# Building and running the program and the stand-in server.
RUN_PACKAGES=(
  cmake g++ pkg-config make
  libprotobuf-dev libprotoc-dev protobuf-compiler
  libzmq3-dev cppzmq-dev libjemalloc-dev
  libjsoncpp-dev libglm-dev libglfw3-dev
)
# The tests (a virtual display for the game-controller library among them),
# the benchmarks and the fuzz build (clang).
OTHER_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  clang-14 libclang-rt-14-dev
)

usage() {
  echo "usage: bash scripts/install-deps.sh [run]"
  echo "Installs the Debian packages this project needs that are missing, and nothing"
  echo "when none is (the test, benchmark, fuzz and run commands call it first)."
  echo "  (none)  everything: building and running joyrelay and minidaz, the tests"
  echo "          (GoogleTest, a virtual display), the benchmarks and the fuzz build"
  echo "          (clang)"
  echo "  run     only what the run command needs to build and run joyrelay and minidaz"
  echo "Installs with apt-get, through sudo (which may ask for your password) when not"
  echo "run as root. Exit status: 0 all there, 2 an unknown argument, else apt-get's."
}
case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
esac
if [ $# -gt 1 ]; then
  echo "install-deps.sh: one argument at most, not $# (usage: bash scripts/install-deps.sh [run]; --help says more)" >&2
  exit 2
fi
case "${1:-}" in
  "") PACKAGES=("${RUN_PACKAGES[@]}" "${OTHER_PACKAGES[@]}") ;;
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  *)
    echo "install-deps.sh: unknown argument '$1' (usage: bash scripts/install-deps.sh [run]; --help says more)" >&2
    exit 2
    ;;
esac

# One query for every package: a query each costs seconds on a busy machine.
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)"
missing=()
for p in "${PACKAGES[@]}"; do
  if ! grep -qxF "$p install ok installed" <<< "$installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing missing packages: ${missing[*]}"
[ -z "$SUDO" ] || echo "(with sudo, which may ask for your password)"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
