#!/usr/bin/env bash
# Runs each script program under bench/scripts with zel and its Lua 5.4 twin, best of three runs
# each, and prints the times and the ratio zel/Lua.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
zel=${1:-$here/../build/host/zel}
lua=${LUA:-lua5.4}

best_of_three() {
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s%N)
    "$@" 2>/dev/null >/dev/null
    end=$(date +%s%N)
    local t=$(( (end - start) / 1000000 ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

printf '%-10s %10s %10s %8s\n' program "zel ms" "lua ms" zel/lua
for dir in "$here"/scripts/*/; do
  name=$(basename "$dir")
  [ -f "$here/scripts/$name.lua" ] || continue
  z=$(best_of_three "$zel" "$dir")
  l=$(best_of_three "$lua" "$here/scripts/$name.lua")
  printf '%-10s %10d %10d %8.2f\n' "$name" "$z" "$l" "$(echo "scale=3; $z / $l" | bc)"
done
