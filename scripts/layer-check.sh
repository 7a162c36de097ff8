#!/usr/bin/env bash
# Lists every include that runs up a layer. The layers, lowest first:
#   logging < schemas (messaging/protobuf, generated *.pb.h) < shared
#   < messaging < sparsedevices < tools, bench and fuzz
# A file may include its own layer and the layers below it; tests stand
# apart and may include anything. Headers are included by bare file name, so
# each base name is looked up among the headers of every layer (and the
# schemas by their .proto names).
# The one include allowed to run up: logging's use of the utilities
# (shared/utils), which the logger needs for its files and clock.
# One more rule: the stand-in server (tools/minidaz) includes no device code
# (sparsedevices), so the server that tests the program is not built from it.
# Prints one line per include that runs up (or into the device code from
# minidaz), "file:line: header (from -> to)", and exits 1 when any of them is
# not the allowed one.
# Usage: scripts/layer-check.sh [source-dir]   (default: the repository)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

ROOTS=(logging shared messaging sparsedevices tools bench fuzz)
for root in "${ROOTS[@]}"; do
  [ -d "$root" ] || { echo "layer-check: no folder $root in $(pwd)" >&2; exit 2; }
done

{
  # The schemas first: a header of that name elsewhere would be a clash.
  find messaging/protobuf -name '*.proto' -printf 'H %p\n'
  find "${ROOTS[@]}" \( -name '*.h' -o -name '*.hpp' \) -printf 'H %p\n'
  find "${ROOTS[@]}" \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) -print0 |
    xargs -0 grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
    sed 's/^/I /'
} | awk '
  function layer(path,   top) {
    if (path ~ /^messaging\/protobuf\//) return "schemas"
    split(path, part, "/")
    top = part[1]
    if (top == "bench" || top == "fuzz") return "tools"
    return top
  }
  BEGIN {
    rank["logging"] = 0; rank["schemas"] = 1; rank["shared"] = 2
    rank["messaging"] = 3; rank["sparsedevices"] = 4; rank["tools"] = 5
    unexpected = 0
  }
  $1 == "H" {
    path = $2
    name = path
    sub(/.*\//, "", name)
    if (name ~ /\.proto$/) sub(/\.proto$/, ".pb.h", name)
    if (name in home && home[name] != layer(path))
      printf "layer-check: %s is a header of %s and of %s\n", name, home[name], layer(path) > "/dev/stderr"
    else if (!(name in home)) { home[name] = layer(path); dir[name] = path; sub(/\/[^\/]*$/, "", dir[name]) }
    next
  }
  $1 == "I" {
    line = substr($0, 3)
    # file:line:#include "name"
    split(line, field, ":")
    file = field[1]; at = field[2]
    name = line
    sub(/^[^"]*"/, "", name); sub(/".*$/, "", name); sub(/.*\//, "", name)
    if (!(name in home)) next  # a system or third-party header
    from = layer(file); to = home[name]
    if (file ~ /^tools\/minidaz\// && to == "sparsedevices") {
      printf "%s:%s: %s (minidaz -> sparsedevices)\n", file, at, name
      unexpected++
      next
    }
    if (rank[to] <= rank[from]) next
    allowed = from == "logging" && dir[name] == "shared/utils"
    printf "%s:%s: %s (%s -> %s)%s\n", file, at, name, from, to, allowed ? " allowed" : ""
    if (!allowed) unexpected++
  }
  END {
    if (unexpected > 0) {
      printf "layer-check: %d include(s) break the layers\n", unexpected > "/dev/stderr"
      exit 1
    }
  }'
