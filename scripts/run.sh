#!/usr/bin/env bash
# Runs joyrelay for a person at the terminal: installs what is missing,
# builds, starts the stand-in server when none answers (and stops it at the
# end), starts joyrelay with the shipped data (without game controllers when
# there is no display), shows the head pose, eye and controller channels as
# they change, and sends the keys typed here to the keyboard-and-mouse
# device. Ctrl-C ends everything.
#
# Environment: ZQ_BUILD_DIR (default build/), JOYRELAY_RELEASE_MS (how long
# after its last repeat a typed key counts as released; default 600).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${ZQ_BUILD_DIR:-$ROOT/build}"

bash "$ROOT/scripts/install-deps.sh"
echo "Building joyrelay and minidaz in $BUILD_DIR ..."
# A build directory that exists keeps its own settings.
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target joyrelay minidaz > /dev/null

MINIDAZ="$BUILD_DIR/tools/minidaz/minidaz"
JOYRELAY="$BUILD_DIR/sparsedevices/joyrelay/joyrelay"
export ZQ_DAZ_DATA="$ROOT/data/"
LOG_DIR="$(mktemp -d "${TMPDIR:-/tmp}/joyrelay-run.XXXXXX")"

server_pid=""
joyrelay_pid=""
watch_pid=""

# Stops what this script started, the program before the server, and waits
# for each: the program unregisters its devices, the server its registry
# entry.
stop() {
  local pid
  for pid in "$watch_pid" "$joyrelay_pid" "$server_pid"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  watch_pid="" joyrelay_pid="" server_pid=""
}
trap stop EXIT
trap 'exit 130' INT TERM

if "$MINIDAZ" request GetDeviceInfos --timeout 1000 > /dev/null 2>&1; then
  echo "Using the server that is already running."
else
  echo "Starting minidaz serve (log: $LOG_DIR/minidaz.log) ..."
  "$MINIDAZ" serve --name joyrelay-run > "$LOG_DIR/minidaz.log" 2>&1 < /dev/null &
  server_pid=$!
  for _ in $(seq 100); do
    "$MINIDAZ" request GetDeviceInfos --timeout 500 > /dev/null 2>&1 && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$LOG_DIR/minidaz.log"; exit 1; }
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

cat <<'HELP'
joyrelay runs. Keys (typed here) and what they do:
  W/S A/D Q/E        move the head forward/back, left/right, down/up
  arrows, R/F        turn the head; Tab toggles absolute head movement
  Z / X              blink the left / right eye; J/L I/K move the gaze, O resets it
  1 to 9             right-hand gestures
  Space, B, H        controller 0 trigger, bumper, home; Ctrl- with W/A/S/D moves it
  Alt-B, Alt-H       bumper and home of controller 1
A key counts as released when no repeat of it arrives for a moment.
Lines below show the head pose, eye and controller channels as they change.
Ctrl-C ends everything.
HELP

"$MINIDAZ" watch HeadPose EyeTrackingState InputController1State InputController2State < /dev/null &
watch_pid=$!
release=()
[ -n "${JOYRELAY_RELEASE_MS:-}" ] && release=(--release-ms "$JOYRELAY_RELEASE_MS")
"$MINIDAZ" keys PeripheralKeyMouseSparseDevice "${release[@]}" || true
