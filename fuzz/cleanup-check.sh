#!/usr/bin/env bash
# A fuzz target that dies in a way that runs nothing of it any more (SIGKILL
# here; a crash the fuzzer reports ends in _Exit, which runs no more) leaves
# neither its stand-in server nor its scratch directory behind.
# Usage: cleanup-check.sh <scratchguard> <replay build of fuzz_device_requests> <input>
set -euo pipefail

guard_program="$1"
target="$2"
input="$3"
tmp="$(mktemp -d)"
children=()
finish() {
  for child in "${children[@]}"; do kill -KILL "$child" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap finish EXIT

# waitfor <seconds> <command...>: runs the command until it succeeds.
waitfor() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
# Gone, or a zombie nobody has reaped yet.
ended() {
  local state
  state="$(ps -o stat= -p "$1")" || return 0
  [[ "$state" == Z* ]]
}
gone() { [ ! -e "$1" ]; }

# 1. The guard alone: when its input closes it kills the processes named
# there (a process that would run for ten minutes) and removes the folder.
mkdir -p "$tmp/folder/sub" "$tmp/1"
touch "$tmp/folder/sub/file"
mkfifo "$tmp/1/input"
sleep 600 &
lasting=$!
children+=("$lasting")
"$guard_program" "$tmp/folder" <"$tmp/1/input" &
exec 3>"$tmp/1/input"
echo "$lasting" >&3
exec 3>&-
waitfor 30 ended "$lasting" || { echo "the guard left process $lasting running"; exit 1; }
waitfor 30 gone "$tmp/folder" || { echo "the guard left $tmp/folder"; exit 1; }

# 2. A target killed once its guard holds its server. (The stand-in server
# also stops by itself when its output breaks, but only when it next writes,
# which may be never.)
mkdir "$tmp/2"
TMPDIR="$tmp/2" "$target" --seconds 600 "$input" >"$tmp/log" 2>&1 &
pid=$!
children+=("$pid")
server=""
guard=""
registered() {
  server="$(pgrep -P "$pid" -f 'minidaz serve' | head -1)"
  guard="$(pgrep -f "scratchguard $tmp/2/zqfuzz-" | head -1)"
  [ -n "$server" ] && [ -n "$guard" ] && ls -l "/proc/$guard/fd" 2>/dev/null | grep -q 'pidfd'
}
waitfor 120 registered || {
  echo "the target did not start its server and hand it to its guard"
  cat "$tmp/log"
  exit 1
}
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
waitfor 30 ended "$server" || { echo "the server $server still runs"; exit 1; }
waitfor 30 ended "$guard" || { echo "the guard $guard still runs"; exit 1; }
left="$(ls -A "$tmp/2")"
[ -z "$left" ] || { echo "left in the temporary folder: $left"; exit 1; }
echo "nothing left behind"
