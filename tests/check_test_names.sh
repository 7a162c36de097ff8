#!/bin/sh
# Every case as ctest lists it fits on one line of a terminal: parameters
# print as names, not as the bytes of a struct.
# usage: check_test_names.sh CTEST BUILD_DIR
listing="$("$1" -N --test-dir "$2")" || { echo "ctest -N failed"; exit 1; }
printf '%s\n' "$listing" | grep -c '^ *Test *#' | sed 's/^/cases listed: /'
bad="$(printf '%s\n' "$listing" | grep -E 'byte object <|^.{201,}')"
[ -z "$bad" ] || { printf 'unreadable test names:\n%s\n' "$bad"; exit 1; }
