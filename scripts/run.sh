#!/usr/bin/env bash
# Runs joyrelay for a person at the terminal: installs what is missing,
# builds, reads joyrelay's options after "--" as joyrelay does (refused:
# said before a server starts; a help: shown), uses the server that
# ZQ_DAZ_ADDRESS names or that of this user's server registry, or starts a
# stand-in server on a free port, starts joyrelay with the shipped data
# (with -x when there is no display), shows the simulated devices' state
# and sends the keys typed here to the keyboard-and-mouse device. Ctrl-C,
# SIGTERM and SIGHUP end everything (exit status 128 + the signal's
# number); joyrelay, or the server started here, ending by itself is
# reported (exit status 1). A server started here that another program
# uses at the end goes on (said, with the command that stops it).
# Environment: ZQ_BUILD_DIR (default build/), ZQ_DAZ_ADDRESS (the server to
# use, an address or a port, as for joyrelay), JOYRELAY_RELEASE_MS (when the
# terminal reports no key releases: how long after its last repeat a typed
# key counts as released; default 600), ZQ_DAZ_DATA (joyrelay's data folder,
# as for joyrelay; default data/), CMAKE_BUILD_PARALLEL_LEVEL (the build's
# jobs at once; default one a core).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${ZQ_BUILD_DIR:-$ROOT/build}"

usage() {
  echo "usage: bash scripts/run.sh [--port PORT] [-- JOYRELAY-OPTIONS...]"
  echo "  --port PORT   the port of the server started here (default: a free one)"
  echo "  -- ...        joyrelay's own options, handed to it unchanged (joyrelay -h"
  echo "                lists them); the server's address comes from ZQ_DAZ_ADDRESS"
}

port=""
joyrelay_options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --)
      shift
      joyrelay_options=("$@")
      break
      ;;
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
MINIDAZ="$BUILD_DIR/tools/minidaz/minidaz"
JOYRELAY="$BUILD_DIR/sparsedevices/joyrelay/joyrelay"
JOYRELAY_OPTIONS="$BUILD_DIR/tools/joyrelayoptions/joyrelay-options"
export ZQ_DAZ_DATA="${ZQ_DAZ_DATA:-$ROOT/data/}"
# What the run makes, each removed at its end (the build's log is kept only
# when the build failed, and the logs' folder only when it holds a log).
server_pid=""
joyrelay_pid=""
build_pid=""
progress_pid=""
view_pid=""
joyrelay_started=""  # kept once it ends: its entry at the server is no other's
build_log=""
keep_build_log=""
LOG_DIR=""

# The build, the server and the program run in sessions of their own, so
# Ctrl-C reaches only this script and the keys tool. The script then stops
# the program first and the server after it: the program unregisters its
# devices while the server still answers, and no device is left to refuse
# the server's stop notice.
# Each starts as a process substitution, not as a background job: bash
# reports a job that a signal killed with a notice of its own, which quotes
# this script, while `wait` still gives a process substitution's status.
# usage: start_program LOG COMMAND...; its process id is in $!
start_program() {
  local log="$1"
  shift
  # Without the run's locks: a program that outlives the run's start must
  # not hold them.
  : <(exec setsid "$@" > "$log" 2>&1 < /dev/null 8>&- 9>&-)
}
# The state of a process in /proc: Z once it ended and its status is not
# fetched yet, T or t while it is stopped (by SIGSTOP, or held by a
# debugger); nothing once it is gone.
process_state() {
  local stat=""
  [ -z "$1" ] || stat="$(cat "/proc/$1/stat" 2> /dev/null)" || stat=""
  stat="${stat##*) }"
  echo "${stat:0:1}"
}
# Whether a program started here ended; whether it is stopped.
has_ended() { [ -n "$1" ] && [[ "$(process_state "$1")" == @(|Z) ]]; }
is_stopped() { [[ "$(process_state "$1")" == [Tt] ]]; }
# Two runs at once take turns where they would collide. One build at a time
# in a folder (descriptor 8, on a file in that folder); and for one user's
# server registry, one run at a time chooses or starts a server and starts
# joyrelay, until its devices are registered or its start failed and what
# it started is stopped (descriptor 9): a run that waits then finds the
# first one's server and program, not a server about to be stopped. Each is
# flock(1) on a file that names its holder's process.
run_lock_file=""
run_lock_held=""
# The process that the lock file names, when it runs.
# usage: lock_holder FILE
lock_holder() {
  local pid=""
  read -r pid < "$1" 2> /dev/null || true
  [[ "$pid" =~ ^[0-9]+$ ]] && [ "$pid" != "$$" ] && kill -0 "$pid" 2> /dev/null && echo "$pid"
}
# Takes the lock on descriptor FD (open on FILE), waiting while another run
# holds it: said at once, with that run's process and what it does, and
# again every 10 s; Ctrl-C ends the wait. A lock that cannot be taken at
# all (flock failing otherwise) is said, and the run goes on without it.
# usage: take_lock FD FILE "WHAT THE HOLDER DOES" "WHAT THIS ONE DOES NEXT"
take_lock() {
  local fd="$1" file="$2" what="$3" next="$4" holder started=$SECONDS note status=0
  flock -n "$fd" 2> /dev/null || status=$?
  if [ "$status" -eq 1 ]; then
    holder="$(lock_holder "$file")" || holder=""
    interrupted="run.sh: stopped while waiting for another run${holder:+ (process $holder)}."
    echo "Another run of this script${holder:+ (process $holder)} is $what:"
    echo "  this one $next (Ctrl-C ends the wait) ..."
    note=$((SECONDS + 10))
    while [ "$status" -eq 1 ]; do
      if [ $SECONDS -ge $note ]; then
        echo "  still waiting ($((SECONDS - started)) s) ..."
        note=$((SECONDS + 10))
      fi
      sleep 0.2
      status=0
      flock -n "$fd" 2> /dev/null || status=$?
    done
  fi
  if [ "$status" -ne 0 ]; then
    echo "run.sh: cannot lock $file (flock: exit status $status);" >&2
    echo "  going on without it" >&2
    return 1
  fi
  printf '%s\n' "$$" 2> /dev/null > "$file" || true
}
# The process ids of the programs other than this run's that the server
# lists, one a line.
other_programs() {
  "$MINIDAZ" request GetDeviceApplicationInfos --timeout 1000 2> /dev/null |
    grep -o '"process_id":"[0-9]*"' | cut -d'"' -f4 | grep -vx "${joyrelay_started:-0}" | sort -u || true
}
# Stops a program started here, within a bound: SIGTERM (and SIGCONT, which
# a stopped program needs to act on it) to its session's processes (to it
# alone when it has no session of its own), and SIGKILL to them when it has
# not ended STOP_S seconds later, or at once after another Ctrl-C ($hurry
# set). A wait of more than a second is said.
# usage: stop_program NAME PID
STOP_S=5
hurry=""
stop_program() {
  local name="$1" pid="$2" waited=0 signal
  for signal in TERM CONT; do
    kill "-$signal" -- "-$pid" 2> /dev/null || kill "-$signal" "$pid" 2> /dev/null || true
  done
  until has_ended "$pid"; do
    if [ -n "$hurry" ] || [ "$waited" -ge $((STOP_S * 5)) ]; then
      if [ -n "$hurry" ]; then
        echo "run.sh: Ctrl-C again: killing $name (SIGKILL)." >&2
      else
        echo "run.sh: $name did not end within $STOP_S s of SIGTERM:" >&2
        echo "  killing it (SIGKILL)." >&2
      fi
      kill -KILL -- "-$pid" 2> /dev/null || kill -KILL "$pid" 2> /dev/null || true
      keep_logs=yes
      break
    fi
    if [ "$waited" -eq 5 ]; then
      echo "  waiting for $name to end (SIGKILL after $STOP_S s; Ctrl-C: now) ..." >&2
    fi
    sleep 0.2 || true  # Ctrl-C ends the sleep too
    waited=$((waited + 1))
  done
  wait "$pid" 2> /dev/null || true
}
# The terminal as it was before the view, without key reports, when the
# view could not give it back itself.
restore_terminal() {
  [ -z "$tty_settings" ] || stty "$tty_settings" 2> /dev/null || true
  [ ! -t 1 ] || printf '\033[<u'
}
stop() {
  # Ctrl-C from here on hurries the stop rather than cutting it short.
  trap 'hurry=yes' INT TERM HUP
  [ -z "$build_pid" ] || stop_program "the build" "$build_pid"
  [ -z "$progress_pid" ] || wait "$progress_pid" 2> /dev/null || true
  build_pid="" progress_pid=""
  # The view first: it gives the terminal back.
  if [ -n "$view_pid" ]; then
    stop_program "the view" "$view_pid"
    view_pid=""
    restore_terminal
  fi
  # Another run may be starting its program at the server started here:
  # the server is stopped once that start is over, and only when no other
  # program uses it then.
  if [ -n "$server_pid" ] && [ -n "$run_lock_file" ] && [ -z "$run_lock_held" ]; then
    local waited=0
    until flock -n 9; do
      [ -z "$hurry" ] || break
      if [ "$waited" -eq 5 ]; then
        echo "  waiting for another run's start at the server started here to end" >&2
        echo "  (Ctrl-C: stop now) ..." >&2
      fi
      sleep 0.2 || true
      waited=$((waited + 1))
    done
  fi
  [ -z "$joyrelay_pid" ] || stop_program joyrelay "$joyrelay_pid"
  joyrelay_pid=""
  local others=""
  [ -z "$server_pid" ] || [ -n "$hurry" ] || others="$(other_programs | paste -sd' ')"
  if [ -n "$others" ]; then
    # Its log stays where it writes it.
    keep_logs=yes
    echo "run.sh: the server started here (minidaz, process $server_pid) goes on:" >&2
    echo "  another program uses it (process ${others// /, }); end the server with" >&2
    echo "  kill $server_pid once that program has ended" >&2
  elif [ -n "$server_pid" ]; then
    stop_program "the server (minidaz)" "$server_pid"
  fi
  server_pid=""
}
# What ended the run, said again as the last line (the end of a log shown
# above it may be long).
closing=""
# The logs' folder goes when the run ended well: exit status 0, or 130, 143
# or 129 (the user's Ctrl-C, SIGTERM or SIGHUP) with everything stopped in
# order. It stays, and is named, when something failed, when a program had
# to be killed, or when the server started here goes on writing its log
# there.
keep_logs=""
finish() {
  local status=$?
  # Whatever fails now (a terminal gone), the rest is still stopped.
  set +e
  stop
  [ -z "$build_log" ] || [ -n "$keep_build_log" ] || rm -f "$build_log"
  [ -n "$LOG_DIR" ] || { [ -z "$closing" ] || echo "$closing" >&2; return; }
  rm -f "$LOG_DIR/servers.txt" "$LOG_DIR/server-check.txt"
  [[ "$status" =~ ^(0|129|130|143)$ ]] || keep_logs=yes
  local logs="" name
  for name in joyrelay.log minidaz.log; do
    [ -f "$LOG_DIR/$name" ] || continue
    logs="${logs:+$logs, }$name"
    [ -n "$keep_logs" ] || rm -f "$LOG_DIR/$name"
  done
  # The folder on a line of its own: a long one does not wrap the words.
  if [ -n "$logs" ] && [ -n "$keep_logs" ]; then
    echo "The logs of this run ($logs) stay in"
    echo "  $LOG_DIR"
  else
    rmdir "$LOG_DIR" 2>/dev/null || true
  fi
  [ -z "$closing" ] || echo "$closing" >&2
}
trap finish EXIT
# What the run says when one of these signals ends it (exit status 128 + its
# number) before the program starts; later, SIGTERM and SIGHUP are named.
# The terminal echoes Ctrl-C as "^C" where the cursor is: what the run says
# next starts on a line of its own. A trap runs only once the command in
# the foreground has ended: long waits are not in the foreground.
interrupted=""
on_signal() {
  [ "$1" != INT ] || echo
  closing="$interrupted"
  [ -n "$closing" ] || [ "$1" = INT ] || closing="run.sh: ended by SIG$1."
  exit $((128 + $(kill -l "$1")))
}
for signal in INT TERM HUP; do
  trap "on_signal $signal" "$signal"
done

build_shown="${BUILD_DIR#"$PWD"/}"
# Something on the screen at once: the package check and a build with
# nothing to do take seconds on a busy machine.
echo "Checking the packages and the build in $build_shown ..."
interrupted="run.sh: stopped while checking the packages."
if ! bash "$ROOT/scripts/install-deps.sh" run; then
  closing="run.sh: installing the missing packages failed"
  exit 1
fi
# As many jobs at once as CMake's own setting asks for, else one a core.
source "$ROOT/scripts/build-jobs.sh"
build_jobs run.sh
building="Building joyrelay and minidaz in $build_shown ...
  ($BUILD_JOBS_SAID)"
if mkdir -p "$BUILD_DIR" 2> /dev/null && { exec 8>> "$BUILD_DIR/run-build.lock"; } 2> /dev/null; then
  take_lock 8 "$BUILD_DIR/run-build.lock" "checking the same build folder" \
    "goes on once that build is done" || true
fi
interrupted="run.sh: stopped during the build; the next run goes on with it."
build_log="$(mktemp "${TMPDIR:-/tmp}/joyrelay-build.XXXXXX")"
# A build directory that exists keeps its own settings. A new one gets no
# tests: only the program and the server are built here, and the tests live
# in the test command's build. One configured before the target that builds
# both existed is configured again, keeping its settings.
configure=yes settings=() heading_shown="" build_started=$SECONDS
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  echo "$building"
  echo "  (a first build: some 27 minutes of CPU time, about 4 minutes on 8 idle"
  echo "  cores, 15 on 2, and far longer on a busy machine. Later runs build only"
  echo "  what changed.)"
  building=""
  heading_shown=yes
  settings=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BUILD_TESTS=OFF)
elif grep -qs run_programs "$BUILD_DIR/Makefile" "$BUILD_DIR/build.ninja"; then
  configure=no
fi
# The width of the terminal on descriptor FD, in columns.
# usage: terminal_width FD
terminal_width() {
  local size
  size="$(stty size <&"$1" 2> /dev/null)" || size=""
  size="${size#* }"
  [[ "$size" =~ ^[1-9][0-9]*$ ]] || size="${COLUMNS:-}"
  [[ "$size" =~ ^[1-9][0-9]*$ ]] || size=80
  echo "$size"
}
# The progress lines only, each as the build prints it, and only once
# something is built (a build with nothing to do says nothing); the whole
# output when the build fails. On a terminal each is cut to its width (as
# wide as it is then): lines that wrap would bury the progress. A loop of
# the shell's own: awk may read a pipe in blocks, holding lines back for
# minutes. A build that shows no line for 10 s says that it goes on, and
# again every further 10 s without one ("building" once the heading is
# shown, "checking the build" before).
# usage: build_progress HEADING SHOWN STARTED: HEADING comes before the
# first progress line; SHOWN is set when a heading is on the screen already;
# the build began at STARTED (in $SECONDS), and nothing was shown since.
build_progress() {
  local heading="$1" shown="$2" started="$3" working="" line="" part width="" status
  # The notes go on every 10 s from the start.
  local quiet_since=$((started + (SECONDS - started) / 10 * 10))
  local progress='^\[ *[0-9]+%\]|^\[[0-9]+/[0-9]+\]'
  while :; do
    status=0
    IFS= read -r -t 1 part || status=$?
    # A time-out keeps what it read of the line.
    line+="$part"
    if [ "$status" -gt 128 ]; then
      if [ $((SECONDS - quiet_since)) -ge 10 ]; then
        if [ -n "$shown" ]; then
          echo "  still building ($((SECONDS - started)) s) ..."
        else
          echo "  still checking the build ($((SECONDS - started)) s) ..."
        fi
        quiet_since=$SECONDS
      fi
      continue
    fi
    [ "$status" -eq 0 ] || [ -n "$line" ] || break
    if [[ "$line" =~ $progress ]] && { [ -n "$working" ] || [[ "$line" != *"Built target"* ]]; }; then
      if [ -z "$working" ]; then
        working=yes
        [ -z "$heading" ] || echo "$heading"
        shown=yes
      fi
      if [ -t 1 ]; then
        { width="$(terminal_width 3)"; } 3>&1
        [ "${#line}" -le "$width" ] || line="${line:0:$width}"
      fi
      printf '%s\n' "$line"
      quiet_since=$SECONDS
    fi
    line=""
    [ "$status" -eq 0 ] || break
  done
}
# A step of the build, in a session of its own (a signal to the run stops
# it), its output in the build's log; a reader of its own shows its progress
# while this shell waits (a trap cuts a wait short; one that comes during a
# read with a time-out may crash bash).
# usage: build_step HEADING COMMAND...
build_step() {
  local heading="$1" status=0
  shift
  : > "$build_log"
  start_program "$build_log" "$@"
  build_pid=$!
  build_progress "$heading" "$heading_shown" "$build_started" \
    < <(exec tail -s 0.2 -n +1 -f --pid="$build_pid" "$build_log" 2> /dev/null) &
  progress_pid=$!
  wait "$build_pid" || status=$?
  wait "$progress_pid" || true
  build_pid="" progress_pid=""
  return "$status"
}
if [ "$configure" = yes ] && ! build_step "" cmake -S "$ROOT" -B "$BUILD_DIR" "${settings[@]}"; then
  cat "$build_log"
  keep_build_log=yes
  closing="run.sh: configuring the build failed (whole output: $build_log)"
  exit 1
fi
if ! build_step "$building" cmake --build "$BUILD_DIR" -j"$BUILD_JOBS" --target run_programs; then
  tail -n 80 "$build_log"
  keep_build_log=yes
  closing="run.sh: the build failed (whole output: $build_log)"
  exit 1
fi
rm -f "$build_log"; build_log=""
# The build is done: another run may build now.
exec 8>&-
interrupted=""

# joyrelay's options, the run's own -x first (two count as one), read by
# joyrelay's own parser before any server starts: what joyrelay refuses ends
# the run in joyrelay's words, its help is shown without starting it, else
# the devices it starts, in its order, are those of the manifest it reads.
options=()
[ -n "${DISPLAY:-}" ] || options+=(-x)
manifest_devices="$("$JOYRELAY_OPTIONS" "${options[@]}" "${joyrelay_options[@]}"; echo "/$?")"
case "${manifest_devices##*/}" in
  0) manifest_devices="${manifest_devices%/*}" ;;
  5)
    printf '%s' "${manifest_devices%/*}"
    exit 0
    ;;
  2)
    closing="run.sh: joyrelay refuses the options given after --;
  bash scripts/run.sh -- -h shows the options it takes"
    exit 2
    ;;
  *)
    closing="run.sh: joyrelay-options failed (exit status ${manifest_devices##*/})"
    exit 1
    ;;
esac
device_count="$(grep -c . <<< "$manifest_devices")" || device_count=0
LOG_DIR="$(mktemp -d "${TMPDIR:-/tmp}/joyrelay-run.XXXXXX")"

# An awk function: show(TEXT) prints TEXT indented by two blanks; a text
# wider than 80 columns goes on over more lines, broken between words where
# it has a blank, each further line indented by four.
SHOW_AWK='
    function show(text,    prefix, room, cut, j) {
      prefix = "  "
      while (length(prefix) + length(text) > 80) {
        room = 80 - length(prefix)
        cut = 0
        for (j = room + 1; j > 1 && !cut; j--) if (substr(text, j, 1) == " ") cut = j
        if (cut) {
          print prefix substr(text, 1, cut - 1)
          text = substr(text, cut + 1)
        } else {
          print prefix substr(text, 1, room)
          text = substr(text, room + 1)
        }
        prefix = "    "
      }
      print prefix text
    }'
# Another program's lines (standard input), shown as show() shows them.
indented() {
  awk "$SHOW_AWK"' { show($0) }'
}
# Says what happened, then the end of LOG, its last LINES lines, shown as
# show() shows them, without the ones every start of joyrelay writes
# ("Duplicate action type N ignored", N from 22 to 46), which it counts;
# the line that names the log gives its file name only, to fit a terminal
# of 80 columns (the run's last lines name the folder).
# usage: show_log_end WHAT LOG LINES
show_log_end() {
  echo "$1" >&2
  awk -v n="$3" -v name="${2##*/}" "$SHOW_AWK"'
    /Duplicate action type (2[2-9]|3[0-9]|4[0-6]) ignored/ { skipped++; next }
    { kept[count % n] = $0; before[count % n] = skipped; count++ }
    END {
      first = count > n ? count - n : 0
      left = count > n ? skipped - before[first % n] : skipped
      print "The end of " name (left > 0 ? " (" left " expected lines left out)" : "") ":"
      for (i = first; i < count; i++) show(kept[i % n])
    }' "$2" >&2 2> /dev/null || echo "The end of ${2##*/}:" >&2
}
# A program that ended: its exit status, the signal that ended it (its
# status says one that killed it; its log, "from/on signal N", one it took),
# else why, as minidaz start-ended says it from its log and FACTS (none: the
# log's last error only), and the end of its log, short after the holders
# of its devices' names.
# usage: report_end NAME STATUS LOG LINES [WHEN [FACT...]]
report_end() {
  local name="$1" status="$2" log="$3" lines="$4" when="${5:+ $5}" signal="" why="" held=0 width
  local facts=("${@:6}")
  [ "${#facts[@]}" -gt 0 ] || facts=(--last-error)
  signal="$(tail -c 64K "$log" 2> /dev/null | grep -Eo '(from|on) signal [0-9]+' | tail -n 1)" || true
  [ "$status" -le 128 ] || signal=$((status - 128))
  if [ -n "$signal" ] && signal="$(kill -l "${signal##* }" 2> /dev/null)"; then
    closing="run.sh: $name ended$when by SIG$signal (exit status $status)."
  else
    closing="run.sh: $name ended$when (exit status $status)."
    width="$(terminal_width 2)"
    why="$("$MINIDAZ" start-ended --status "$status" --log "$log" --width $((width < 80 ? width : 80)) \
      "${facts[@]}")" || held=$?
    [ "$held" -ne 1 ] || lines=4
    # Why, on lines of its own under it.
    [ -z "$why" ] || closing="${closing%.}:"$'\n'"$why"
  fi
  # The program ends when its server's heartbeat stops: a server stopped
  # here is why.
  if [ "$name" = joyrelay ] && is_stopped "$server_pid"; then
    echo "run.sh: the server (minidaz, process $server_pid) is stopped: SIGSTOP or a" >&2
    echo "  debugger holds it, so joyrelay heard no heartbeat. The run ends." >&2
  fi
  show_log_end "$closing" "$log" "$lines"
}
# How a program that ended during its start is reported, at once.
start_ended() {
  report_end "$1" "$2" "$3" 30 "during its start"
}
end_report=start_ended

# The server started here ended: how, and the end of its log.
server_ended() {
  local status=0
  wait "$server_pid" 2> /dev/null || status=$?
  server_pid=""
  report_end "the server (minidaz)" "$status" "$LOG_DIR/minidaz.log" 15
}

# Waits until the command given after the first five arguments succeeds.
# A wait of more than a few seconds says what it waits for (and again every
# 10 s); the program ending meanwhile (or the server started here), or the
# limit passing, ends the run. The command in $wait_news, when set, may say
# more while it waits, and may name in $awaited what it waits for now.
# usage: wait_until NAME PID LOG "WHAT" LIMIT_S COMMAND...
wait_news=""
awaited=""
wait_until() {
  local name="$1" pid="$2" log="$3" what="$4" limit="$5"
  shift 5
  local started=$SECONDS note=$((SECONDS + 3)) status=0 stopped_since="" who whose
  until "$@" > /dev/null 2>&1; do
    if has_ended "$pid"; then
      # Before the end, which it may explain.
      [ -z "$wait_news" ] || "$wait_news"
      wait "$pid" 2>/dev/null || status=$?
      [ "$pid" != "$server_pid" ] || server_pid=""
      "$end_report" "$name" "$status" "$log"
      return 1
    fi
    if [ "$pid" != "$server_pid" ] && has_ended "$server_pid"; then
      server_ended
      return 1
    fi
    # A stopped program (SIGSTOP, a debugger) is waited for: said once,
    # and the time it stays stopped does not count.
    who="" whose=""
    if is_stopped "$pid"; then
      who="$name" whose="$pid"
    elif is_stopped "$server_pid"; then
      who="the server (minidaz)" whose="$server_pid"
    fi
    if [ -n "$who" ]; then
      if [ -z "$stopped_since" ]; then
        stopped_since=$SECONDS
        echo "  $who (process $whose) is stopped: SIGSTOP or a debugger holds it."
        echo "  The run waits until it goes on (kill -CONT $whose); Ctrl-C ends the run."
      fi
      sleep 0.2
      continue
    elif [ -n "$stopped_since" ]; then
      started=$((started + SECONDS - stopped_since))
      note=$((SECONDS + 3))
      stopped_since=""
      echo "  It goes on."
    fi
    if [ $((SECONDS - started)) -ge "$limit" ]; then
      closing="run.sh: $name: still waiting after $limit s for"$'\n'"  ${awaited:-$what}."
      show_log_end "$closing" "$log" 30
      return 1
    fi
    if [ $SECONDS -ge $note ]; then
      echo "  still waiting for ${awaited:-$what} ($((SECONDS - started)) s) ..."
      note=$((SECONDS + 10))
    fi
    [ -z "$wait_news" ] || "$wait_news"
    sleep 0.2
  done
}

# From here until joyrelay's devices are registered (or what the run
# started is stopped), one run of this user's at a time: its server
# registry is where runs meet.
registry_dir="${USERPROFILE:-${HOME:-$PWD}}/.config/vurar"
# Private, as the registry's own files are.
umask_before="$(umask)"
umask 077
if mkdir -p "$registry_dir" 2> /dev/null && { exec 9>> "$registry_dir/joyrelay-run.lock"; } 2> /dev/null; then
  umask "$umask_before"
  if take_lock 9 "$registry_dir/joyrelay-run.lock" "starting joyrelay at a server" \
    "goes on once that start is done"; then
    run_lock_file="$registry_dir/joyrelay-run.lock"
    run_lock_held=yes
  fi
  interrupted=""
else
  umask "$umask_before"
  echo "run.sh: cannot open $registry_dir/joyrelay-run.lock: another run started" >&2
  echo "  at the same time may choose the same server" >&2
fi

# Whether a server answers where joyrelay and the clients look for one;
# what the client says of it is shown as the run's other lines.
server_answers() {
  local answered=0
  "$MINIDAZ" request GetDeviceInfos --timeout 3000 > /dev/null 2> "$LOG_DIR/server-check.txt" || answered=1
  indented < "$LOG_DIR/server-check.txt" >&2
  return "$answered"
}
# joyrelay talks to the server that ZQ_DAZ_ADDRESS names, when it names one,
# else to the server of this user's server registry: so does the run (the
# clients below choose the same way). A server of its own is started only
# when neither names one.
if [ -n "${ZQ_DAZ_ADDRESS:-}" ]; then
  echo "ZQ_DAZ_ADDRESS is set ('$ZQ_DAZ_ADDRESS'): joyrelay and the tools"
  echo "use the server it names."
  [ -z "$port" ] || echo "(--port is not used: no server is started here while ZQ_DAZ_ADDRESS is set.)"
  if ! server_answers; then
    closing="run.sh: no server answers at ZQ_DAZ_ADDRESS='$ZQ_DAZ_ADDRESS';
  start one there, or unset ZQ_DAZ_ADDRESS to use the server of the
  registry (or one this script starts)"
    exit 1
  fi
  # joyrelay also wants a server in the registry before it looks further.
  if ! "$MINIDAZ" servers > /dev/null 2>&1; then
    closing="run.sh: joyrelay starts only when this user's server registry lists a
  running server, and it lists none ('minidaz servers'); unset
  ZQ_DAZ_ADDRESS, or start the server with
  $MINIDAZ serve"
    exit 1
  fi
elif "$MINIDAZ" servers > "$LOG_DIR/servers.txt" 2> /dev/null; then
  running="$(grep -c $'\trunning$' "$LOG_DIR/servers.txt" || true)"
  if [ "$running" -gt 1 ]; then
    # joyrelay then takes none of them: it warns and goes to the default
    # address. The run goes along when a server answers there, and otherwise
    # says how to choose one (minidaz names the addresses too).
    echo "More than one server is running:"
    indented < "$LOG_DIR/servers.txt"
    [ -z "$port" ] || echo "(--port is not used: no server is started here while servers run.)"
    if ! server_answers; then
      first="$(awk -F'\t' '$4 == "running" { print $2; exit }' "$LOG_DIR/servers.txt")"
      closing="run.sh: joyrelay takes none of these servers by itself; run again with
  ZQ_DAZ_ADDRESS set to the address of one, e.g.
  ZQ_DAZ_ADDRESS=$first bash scripts/run.sh"
      exit 1
    fi
  else
    echo "Using the server that is already running:"
    indented < "$LOG_DIR/servers.txt"
    [ -z "$port" ] || echo "(--port is not used: the running server stays where it is.)"
    if ! server_answers; then
      closing="run.sh: the registered server does not answer; stop it, or end it and
  run again"
      exit 1
    fi
  fi
else
  echo "Starting minidaz serve on ${port:-a free port} ..."
  echo "  log: $LOG_DIR/minidaz.log"
  start_program "$LOG_DIR/minidaz.log" "$MINIDAZ" serve --name joyrelay-run --port "${port:-0}"
  server_pid=$!
  server_ready() {
    "$MINIDAZ" servers && "$MINIDAZ" request GetDeviceInfos --timeout 500
  }
  if ! wait_until minidaz "$server_pid" "$LOG_DIR/minidaz.log" "an answer from the server" 60 server_ready; then
    if grep -q "Address already in use" "$LOG_DIR/minidaz.log"; then
      echo "run.sh: the server did not start; leave --port out for a free port, or" >&2
      echo "  choose another" >&2
    fi
    exit 1
  fi
fi
[ -n "${DISPLAY:-}" ] || echo "No display: game controllers are off (-x)."
echo "Starting joyrelay ..."
echo "  log: $LOG_DIR/joyrelay.log"
start_program "$LOG_DIR/joyrelay.log" "$JOYRELAY" "${options[@]}" "${joyrelay_options[@]}"
joyrelay_pid=$!
joyrelay_started=$joyrelay_pid
joyrelay_started_at=$SECONDS
# Ready once the server lists this very program as initialised: the devices
# of another program answer under the same names.
own_application() {
  local infos
  infos="$("$MINIDAZ" request GetDeviceApplicationInfos --timeout 1000)" || return 1
  grep -Eq "\"process_id\":\"$joyrelay_pid\"[^}]*\},\"initialized\":true" <<< "$infos"
}
# Why joyrelay ended during its start, as far as its exit status, its log
# and what the run saw tell.
joyrelay_start_ended() {
  report_end "$1" "$2" "$3" 30 "during its start" --seconds $((SECONDS - joyrelay_started_at)) \
    ${init_awaited_since:+--init-awaited} ${app_seen:+--registered}
}
end_report=joyrelay_start_ended
# A registration the server leaves unanswered holds joyrelay's start 15 s
# (its time-out for a server request) for each such device, one device
# after another, and then the program ends: the device is named within a
# few seconds, with how long the program waits in all. The devices start
# one after another ($manifest_devices: in the order of their names, the
# first one renamed by -n), once the server has taken the program itself;
# the server lists each device it took under the program's application. So
# the registration outstanding is that of the first of the manifest's
# devices, in that order, that the server has not listed for this program
# while the run waited (the program unregisters the started ones when it
# ends), that no other program holds and that the program has not given up
# on yet (its log counts those, not whose). The program's own registration
# and its report that it is initialised wait 5 s each for an answer: each
# is said too once it has waited a little.
own_devices=" "
app_seen=""  # the server listed the program itself
init_awaited_since=""  # since when it listed all of its devices
given_up=0
named_devices=" "
turn_told=""
candidate=""
candidate_since=0
limit_told=""
# Says once, while joyrelay still waits, that the server has not answered
# its request yet and what joyrelay does about it, once SECONDS_AWAITED have
# passed since SINCE (in $SECONDS).
# usage: limit_news SINCE SECONDS_AWAITED "REQUEST" "WHAT JOYRELAY DOES"
limit_news() {
  [ "$limit_told" != "$3" ] && [ $((SECONDS - $1)) -ge "$2" ] && ! has_ended "$joyrelay_pid" || return 0
  echo "  the server has not answered joyrelay's $3 yet:"
  echo "  joyrelay $4"
  limit_told="$3"
}
registration_news() {
  local apps app infos name held count skipped=0 device="" gave_up=()
  apps="$("$MINIDAZ" request GetDeviceApplicationInfos --timeout 1000 2> /dev/null)" || apps=""
  app="$(grep -o "\"application_id\":[0-9]*,\"description\":{[^}]*\"process_id\":\"$joyrelay_pid\"" \
    <<< "$apps" | cut -d: -f2 | cut -d, -f1)"
  count="$(grep -c "timedOut to receive expected reply for zq.daz.RegisterSparseDevice" \
    "$LOG_DIR/joyrelay.log" 2> /dev/null)" || count=0
  # The program itself is not registered yet: none of its devices is. Or no
  # longer: it ended, and its last give-up is still to be said, from the
  # devices seen so far.
  if [ -z "$app" ] && [ -z "$app_seen" ]; then
    awaited="an answer to joyrelay's registration of itself"
    limit_news "$joyrelay_started_at" 2 "registration of itself" \
      "gives up after 5 s without one, and ends"
  fi
  [ -n "$app" ] || [ "$count" -gt "$given_up" ] || return 0
  if [ -n "$app" ]; then
    app_seen=yes
    infos="$("$MINIDAZ" request GetDeviceInfos --timeout 1000 2> /dev/null)" || return 0
    while read -r name; do
      [ -z "$name" ] || [[ "$own_devices" == *" $name "* ]] || own_devices+="$name "
    done < <(grep -o "\"device_name\":\"[^\"]*\"[^}]*\"device_application_id\":$app[,}]" <<< "$infos" |
      cut -d'"' -f4)
    # Every device listed: the program reports that it is initialised.
    if [ "$device_count" -gt 0 ] && [ "$(wc -w <<< "$own_devices")" -ge "$device_count" ]; then
      awaited="an answer to joyrelay's initialisation report"
      [ -n "$init_awaited_since" ] || init_awaited_since=$SECONDS
      limit_news "$init_awaited_since" 1 "initialisation report" "ends after 5 s without one"
    else
      awaited="joyrelay's devices to start"
    fi
  fi
  # Another program's devices start first: none of this one's is outstanding.
  if [ "$own_devices" = " " ] && [ "$count" -eq 0 ] &&
    grep -q "Waiting for another program to start its devices" "$LOG_DIR/joyrelay.log" 2> /dev/null; then
    [ -n "$turn_told" ] || echo "  joyrelay waits for another program to start its devices at this server"
    turn_told=yes
    return 0
  fi
  held=" $(grep -o "Device name '[^']*' is held by" "$LOG_DIR/joyrelay.log" 2> /dev/null |
    cut -d"'" -f2 | tr '\n' ' ')"
  while read -r name; do
    [ -n "$name" ] || continue
    [[ "$own_devices$held" == *" $name "* ]] && continue
    if [ "$skipped" -lt "$count" ]; then
      skipped=$((skipped + 1))
      gave_up+=("$name")
      continue
    fi
    device="$name"
    break
  done <<< "$manifest_devices"
  while [ "$given_up" -lt "${#gave_up[@]}" ]; do
    echo "  joyrelay gave up on ${gave_up[$given_up]} after 15 s"
    given_up=$((given_up + 1))
  done
  [ -n "$app" ] && [ -n "$device" ] && [[ "$named_devices" != *" $device "* ]] || return 0
  # Named once it has been outstanding for a few seconds: the next device
  # is outstanding too, for the moment before the server lists it.
  if [ "$device" != "$candidate" ]; then
    candidate="$device"
    candidate_since=$SECONDS
  fi
  [ $((SECONDS - candidate_since)) -ge 2 ] || return 0
  echo "  the server has not answered the registration of"
  if [ "$named_devices" = " " ]; then
    echo "  $device yet: joyrelay gives up on a device after 15 s,"
    echo "  one device after another, and then ends (at most $((15 * device_count)) s for its" \
      "$device_count devices)"
  else
    echo "  $device either (at most 15 s more for it)"
  fi
  named_devices+="$device "
}
wait_news=registration_news
if ! wait_until joyrelay "$joyrelay_pid" "$LOG_DIR/joyrelay.log" "joyrelay's devices to start" 180 \
  own_application; then
  exit 1
fi
wait_news=""
# Started: another run may choose its server now.
[ -z "$run_lock_held" ] || flock -u 9 || true
run_lock_held=""

release_ms="${JOYRELAY_RELEASE_MS:-600}"
# The keys in six lines: on a terminal of 80 columns and 24 rows they stay
# on the screen with the view under them (README.md's "Keys" says more).
cat <<HELP
joyrelay runs. Keys (held: until released, or $release_ms ms after the last repeat):
  W/S A/D Q/E  move the head (held)   arrows R/F  turn it   Tab  absolute moves
  Z X  close an eye (held)   J/L I/K  move the gaze   O  resets the gaze
  1 to 8  right-hand gestures (held), Shift-1 to 8 left, 9 none; keypad: hand
  Space B H  controller 0 trigger, bumper, home   T G  tap, swipe  Ctrl-R reset
  Ctrl-W/A/S/D/Q/E  move controller 0   Alt-Space/B/H  controller 1's buttons
HELP

release=(${JOYRELAY_RELEASE_MS:+--release-ms "$JOYRELAY_RELEASE_MS"})
# The view ends at once when joyrelay or the server started here does (exit
# status 4), after giving the terminal back; Ctrl-C ends it with 130,
# whether or not this shell's trap above runs first, so a run ended by
# Ctrl-C always exits with 130. It reads the terminal and draws on it out of
# the foreground, as the programs run: `wait` leaves the traps free.
keys_status=0
tty_settings="$(stty -g 2> /dev/null)" || tty_settings=""
watched=(--while-pid "$joyrelay_pid" ${server_pid:+--while-pid "$server_pid"})
exec 3>&1
: <(exec "$MINIDAZ" keys PeripheralKeyMouseSparseDevice --status "${watched[@]}" "${release[@]}" >&3 3>&- 9>&-)
view_pid=$!
wait "$view_pid" || keys_status=$?
view_pid=""
case "$keys_status" in
  0) ;;  # the end of its input
  4)
    # The server first: the program follows its server's end.
    if has_ended "$server_pid"; then
      server_ended
      exit 1
    fi
    joyrelay_status=0
    wait "$joyrelay_pid" 2> /dev/null || joyrelay_status=$?
    joyrelay_pid=""
    report_end joyrelay "$joyrelay_status" "$LOG_DIR/joyrelay.log" 15
    exit 1
    ;;
  129 | 130 | 143) exit "$keys_status" ;;
  *)
    # Ended otherwise (a crash, for one).
    restore_terminal
    echo "run.sh: the keys tool ended (exit status $keys_status)" >&2
    exit 1
    ;;
esac
