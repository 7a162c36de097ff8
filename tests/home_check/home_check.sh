#!/usr/bin/env bash
# The real-home check (tests/home_untouched.sh) on a stand-in of its own:
# the user's own server, started in the user's home while the suite runs,
# passes it; a test that writes per-user state with the environment the
# suite gives every test fails it, naming what it made, with or without the
# user's server beside it. The check leaves a folder that is not a stand-in
# alone, and this test runs in the suite's own environment.
# usage: home_check.sh HOME_UNTOUCHED_SH MINIDAZ SUITE_HOME
set -uo pipefail
check="$1"
minidaz="$2"
suite_home="$3"

tmp="$(mktemp -d)"
children=()
finish() {
  for child in "${children[@]}"; do
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap finish EXIT

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# waitfor <seconds> <command...>: runs the command until it succeeds.
waitfor() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
registry_in() { compgen -G "$1/.config/vurar/ZQYWRegistry*" > /dev/null; }

# expect <status> <text or ""> <check arguments...>: what it said is in $said.
said=""
expect() {
  local want="$1" text="$2" got
  shift 2
  said="$(sh "$check" "$@" 2>&1)"
  got=$?
  printf '%s\n' "$said"
  [ "$got" -eq "$want" ] || fail "home_untouched.sh $* exited $got, not $want"
  if [ -n "$text" ] && ! grep -qF -- "$text" <<< "$said"; then fail "home_untouched.sh $* did not say '$text'"; fi
}

# A server as the user starts it (their HOME), or as a test that does not
# keep to a home of its own (the suite's environment, here pointing at the
# stand-in of this test).
serve() {
  local name="$1"
  shift
  env "$@" "$minidaz" serve --port 0 --name "$name" --quiet > "$tmp/$name.log" 2>&1 &
  children+=($!)
}
stop_last() {
  local child="${children[-1]}"
  kill -TERM "$child" 2>/dev/null || true
  wait "$child" 2>/dev/null || true
  unset 'children[-1]'
}

# This test itself runs as every test does: in the suite's stand-in.
[ "${HOME:-}" = "$suite_home" ] || fail "HOME is '${HOME:-}', not the suite's stand-in $suite_home"
[ "${ZQ_START_TURN_FOLDER:-}" = "$suite_home/.config/vurar" ] ||
  fail "ZQ_START_TURN_FOLDER is '${ZQ_START_TURN_FOLDER:-}', not in the suite's stand-in"
[ -z "${USERPROFILE:-}" ] || fail "USERPROFILE is '$USERPROFILE'"

user_home="$tmp/user"       # the user's home, where their own programs write
stand_in="$tmp/suite-home"  # the suite's stand-in for it
mkdir -p "$user_home/.config/vurar"
touch "$user_home/.config/vurar/logfile.txt"
user=(HOME="$user_home" USERPROFILE= ZQ_START_TURN_FOLDER=)
leaking_test=(HOME="$stand_in" USERPROFILE= ZQ_START_TURN_FOLDER="$stand_in/.config/vurar")

echo "== the user's own server, started while the suite runs"
expect 0 "" before "$stand_in"
serve users "${user[@]}"
waitfor 60 registry_in "$user_home" || fail "the user's server made no registry in $user_home: $(cat "$tmp/users.log")"
expect 0 "nothing made in the user's home" after "$stand_in"
stop_last
expect 0 "nothing made in the user's home" after "$stand_in"

echo "== a test that writes in the home it was given, the user's server beside it"
expect 0 "" before "$stand_in"
serve users "${user[@]}"
serve leaking "${leaking_test[@]}"
waitfor 60 registry_in "$stand_in" || fail "the leaking server made no registry in $stand_in: $(cat "$tmp/leaking.log")"
waitfor 60 registry_in "$user_home" || fail "the user's server made no registry"
stop_last
expect 1 "made in the user's home (here its stand-in, $stand_in) while the tests ran:" after "$stand_in"
grep -qx '\.config/vurar/ZQYWRegistry.*' <<< "$said" || fail "the registry's files were not named"
grep -qF "$user_home" <<< "$said" && fail "the user's home was named"
# A repeated run (ctest --repeat) checks again.
expect 1 "ZQYWRegistry" after "$stand_in" > /dev/null
stop_last

echo "== the next suite starts from an empty stand-in"
expect 0 "" before "$stand_in"
expect 0 "nothing made in the user's home" after "$stand_in"

echo "== anything a test makes there counts, not only the registry"
mkdir -p "$stand_in/.cache"
expect 1 ".cache" after "$stand_in"

echo "== a folder that is not a stand-in is left alone"
expect 1 "not the suite's stand-in home" before "$user_home"
[ -e "$user_home/.config/vurar/logfile.txt" ] || fail "the check removed the user's files"
expect 1 "no stand-in home made before the tests" after "$tmp/none"
expect 2 "usage" sideways "$stand_in"

echo "home check: $failures failure(s)"
[ "$failures" -eq 0 ]
