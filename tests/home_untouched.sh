#!/bin/sh
# The suite makes nothing in the home of the user running it.
#
# Every test runs with HOME, and the start turn's folder (which otherwise
# follows the user database, not HOME), in a stand-in for that home: a
# folder of the build tree that only the suite is pointed at (the ctest
# environment in tests/CMakeLists.txt). A test that does not keep to a home
# of its own (tests/common/isolatedhome.cpp) writes there, where it would
# otherwise have written in the user's home. "before" makes the stand-in
# anew, empty; "after" fails naming everything made in it since. The user's
# own programs, servers and runs at the same time keep to the real home,
# which this check never looks at, so they cannot fail the suite.
#
# usage: home_untouched.sh before|after STAND_IN
set -eu
if [ $# -ne 2 ] || { [ "$1" != before ] && [ "$1" != after ]; }; then
  echo "usage: $0 before|after STAND_IN" >&2
  exit 2
fi
stand_in="$2"
# Made by "before": only a folder that holds it is emptied.
marker="$stand_in/.zq-suite-home"
case "$1" in
  before)
    if [ -e "$stand_in" ] && [ ! -e "$marker" ] && [ -n "$(ls -A "$stand_in")" ]; then
      echo "$stand_in is not the suite's stand-in home (no .zq-suite-home in it): left as it is" >&2
      exit 1
    fi
    rm -rf "$stand_in"
    mkdir -p "$stand_in"
    chmod 700 "$stand_in"
    echo "every test's HOME and start turn: $stand_in" > "$marker"
    echo "the stand-in for the user's home is $stand_in"
    ;;
  after)
    if [ ! -e "$marker" ]; then
      echo "no stand-in home made before the tests ($stand_in)"
      exit 1
    fi
    # The stand-in stays: a repeated run (ctest --repeat) checks it again.
    made=$(cd "$stand_in" && find . -mindepth 1 ! -path ./.zq-suite-home | sed 's|^\./||' | sort)
    if [ -n "$made" ]; then
      echo "made in the user's home (here its stand-in, $stand_in) while the tests ran:"
      printf '%s\n' "$made" | head -n 40
      count=$(printf '%s\n' "$made" | wc -l)
      [ "$count" -le 40 ] || echo "... and $((count - 40)) more"
      echo "a test that touches per-user state needs a HOME of its own (tests/common/isolatedhome.cpp)"
      exit 1
    fi
    echo "nothing made in the user's home"
    ;;
esac
