#!/bin/sh
# The suite makes nothing in the home of the user running it: "before" lists
# the program's folder there (.config/vurar in the account's home, as the
# user database has it, whatever HOME says), "after" fails on each name,
# the folder itself included, that was not there before.
# usage: home_untouched.sh before|after LIST_FILE
set -eu
home=$(getent passwd "$(id -u)" | cut -d: -f6)
folder="$home/.config/vurar"
list() {
  if [ -d "$folder" ]; then
    echo "(the folder itself)"
    ls -A "$folder"
  fi
}
case "$1" in
  before)
    list > "$2"
    ;;
  after)
    if [ ! -f "$2" ]; then
      echo "no list made before the tests"
      exit 1
    fi
    # The list stays: a repeated run (ctest --repeat) checks again against it.
    made=$(list | grep -vxF -f "$2" || true)
    if [ -n "$made" ]; then
      echo "made in $folder while the tests ran:"
      echo "$made"
      exit 1
    fi
    echo "nothing made in $folder"
    ;;
  *)
    echo "usage: $0 before|after LIST_FILE" >&2
    exit 2
    ;;
esac
