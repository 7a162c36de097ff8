#!/usr/bin/env bash
# Runs joyrelay for a person at the terminal: installs what is missing,
# builds, uses the server of this user's server registry (as joyrelay does)
# or starts a private stand-in server on a free port (and stops it at the
# end), starts joyrelay with the shipped data (without game controllers when
# there is no display), shows the state of the simulated devices in a few
# lines and sends the keys typed here to the keyboard-and-mouse device.
# Ctrl-C ends everything.
#
# Usage: bash scripts/run.sh [--port PORT]
#   --port PORT   the port of the server started here (default: a free one)
# Environment: ZQ_BUILD_DIR (default build/), JOYRELAY_RELEASE_MS (when the
# terminal reports no key releases: how long after its last repeat a typed
# key counts as released; default 600).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${ZQ_BUILD_DIR:-$ROOT/build}"

usage() {
  echo "usage: bash scripts/run.sh [--port PORT]"
  echo "  --port PORT   the port of the server started here (default: a free one)"
}

port=""
while [ $# -gt 0 ]; do
  case "$1" in
    --port)
      [ $# -ge 2 ] || { echo "run.sh: --port needs a port number" >&2; exit 2; }
      port="$2"
      shift 2
      ;;
    --port=*)
      port="${1#--port=}"
      shift
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      echo "run.sh: unknown argument '$1'" >&2
      usage >&2
      exit 2
      ;;
  esac
done
if [ -n "$port" ] && ! { [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ]; }; then
  echo "run.sh: --port: '$port' is not a port number from 1 to 65535" >&2
  exit 2
fi

bash "$ROOT/scripts/install-deps.sh"
echo "Building joyrelay and minidaz in $BUILD_DIR (the first build takes several minutes) ..."
build_log="$(mktemp "${TMPDIR:-/tmp}/joyrelay-build.XXXXXX")"
# A build directory that exists keeps its own settings.
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  if ! cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build_log" 2>&1; then
    cat "$build_log"
    echo "run.sh: configuring the build failed" >&2
    exit 1
  fi
fi
# The progress lines only; the whole output when the build fails.
if ! cmake --build "$BUILD_DIR" -j"$(nproc)" --target joyrelay minidaz 2>&1 | tee "$build_log" |
  { grep --line-buffered -E '^\[ *[0-9]+%\]|^\[[0-9]+/[0-9]+\]' || true; }; then
  tail -n 80 "$build_log"
  echo "run.sh: the build failed (whole output: $build_log)" >&2
  exit 1
fi
rm -f "$build_log"

MINIDAZ="$BUILD_DIR/tools/minidaz/minidaz"
JOYRELAY="$BUILD_DIR/sparsedevices/joyrelay/joyrelay"
export ZQ_DAZ_DATA="$ROOT/data/"
LOG_DIR="$(mktemp -d "${TMPDIR:-/tmp}/joyrelay-run.XXXXXX")"

server_pid=""
joyrelay_pid=""

# Stops what this script started, the program before the server, and waits
# for each: the program unregisters its devices, the server its registry
# entry.
stop() {
  local pid
  for pid in "$joyrelay_pid" "$server_pid"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  joyrelay_pid="" server_pid=""
}
finish() {
  stop
  echo "The logs of this run are in $LOG_DIR (joyrelay.log, minidaz.log)."
}
trap finish EXIT
trap 'exit 130' INT TERM

# joyrelay talks to the server of this user's server registry: so does the
# run. The clients below find it there too.
if "$MINIDAZ" servers > "$LOG_DIR/servers.txt" 2>&1; then
  echo "Using the server that is already running:"
  sed 's/^/  /' "$LOG_DIR/servers.txt"
  [ -z "$port" ] || echo "(--port is not used: the running server stays where it is.)"
  if ! "$MINIDAZ" request GetDeviceInfos --timeout 3000 > /dev/null; then
    echo "run.sh: the registered server does not answer; stop it, or end it and run again" >&2
    exit 1
  fi
else
  echo "Starting minidaz serve on ${port:-a free port} (log: $LOG_DIR/minidaz.log) ..."
  "$MINIDAZ" serve --name joyrelay-run --port "${port:-0}" > "$LOG_DIR/minidaz.log" 2>&1 < /dev/null &
  server_pid=$!
  for _ in $(seq 300); do
    "$MINIDAZ" servers > /dev/null 2>&1 && "$MINIDAZ" request GetDeviceInfos --timeout 500 > /dev/null 2>&1 && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      cat "$LOG_DIR/minidaz.log"
      echo "run.sh: the server did not start; leave --port out for a free port, or choose another" >&2
      server_pid=""
      exit 1
    fi
    sleep 0.1
  done
fi

options=()
if [ -z "${DISPLAY:-}" ]; then
  echo "No display: game controllers are off (-x)."
  options+=(-x)
fi
echo "Starting joyrelay (log: $LOG_DIR/joyrelay.log) ..."
"$JOYRELAY" "${options[@]}" > "$LOG_DIR/joyrelay.log" 2>&1 < /dev/null &
joyrelay_pid=$!
for _ in $(seq 300); do
  "$MINIDAZ" send PeripheralKeyMouseSparseDevice GetLastScannedPeripheralInput --timeout 500 > /dev/null 2>&1 && break
  kill -0 "$joyrelay_pid" 2>/dev/null || { tail -n 30 "$LOG_DIR/joyrelay.log"; exit 1; }
  sleep 0.1
done

release_ms="${JOYRELAY_RELEASE_MS:-600}"
cat <<HELP
joyrelay runs. Keys (typed here) and what they do:
  W/S A/D Q/E        move the head forward/back, left/right, down/up while held
  arrows, R/F        turn the head; Tab: absolute head movement (the mouse wheel's)
  Z / X              close the left / right eye while held
  J/L I/K, O         move the gaze; O resets it
  1 to 9             right-hand gestures (Shift-1 to 9 the left hand's, and the keypad
                     moves the right hand, where the terminal reports key presses)
  Space, B, H        controller 0 trigger, bumper, home; T tap, G swipe
  Ctrl-W/A/S/D/Q/E   move controller 0; Ctrl-R announces its pose (a reset event)
  Alt-Space/B/H      trigger, bumper and home of controller 1
One step per press (held, they do not repeat): the arrows, R/F, J/L/I/K,
Ctrl-W/A/S/D/Q/E and the keypad's 2/4/6/8/3/9 (the right hand's centre).
Where the terminal reports key releases they are used; otherwise a key counts
as released when no repeat of it arrives for $release_ms ms.
The lines below show the head, eyes, controllers and hands, the last key and
the devices. Ctrl-C ends everything.
HELP

release=()
[ -n "${JOYRELAY_RELEASE_MS:-}" ] && release=(--release-ms "$JOYRELAY_RELEASE_MS")
"$MINIDAZ" keys PeripheralKeyMouseSparseDevice --status "${release[@]}" || true
