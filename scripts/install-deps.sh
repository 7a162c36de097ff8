#!/usr/bin/env bash
# Installs the Debian packages this project needs, only when some are missing.
set -euo pipefail

PACKAGES=(
  cmake g++ pkg-config make
  libgtest-dev libgmock-dev libbenchmark-dev
  libprotobuf-dev libprotoc-dev protobuf-compiler
  libzmq3-dev cppzmq-dev libjemalloc-dev
  libjsoncpp-dev libglm-dev libglfw3-dev
  xvfb xauth
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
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
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
