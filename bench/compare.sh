#!/usr/bin/env bash
# Runs each script program under bench/scripts with zel (headless: the programs open no windows, and
# the machine may have no display) and its Lua 5.4 twin and prints the best times and the ratio
# zel/Lua. The two runs alternate for several rounds, and the ratio is the median of the rounds'
# ratios: a machine whose speed changes from second to second then slows both alike.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
zel=${1:-$here/../build/host/zel}
lua=${LUA:-lua5.4}
rounds=${ROUNDS:-7}

milliseconds() {
  local start end
  start=$(date +%s%N)
  "$@" 2>/dev/null >/dev/null
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}

printf '%-10s %10s %10s %8s\n' program "zel ms" "lua ms" zel/lua
for dir in "$here"/scripts/*/; do
  name=$(basename "$dir")
  [ -f "$here/scripts/$name.lua" ] || continue
  z="" l="" ratios=""
  for _ in $(seq "$rounds"); do
    a=$(milliseconds "$zel" --headless "$dir")
    b=$(milliseconds "$lua" "$here/scripts/$name.lua")
    if [ -z "$z" ] || [ "$a" -lt "$z" ]; then z=$a; fi
    if [ -z "$l" ] || [ "$b" -lt "$l" ]; then l=$b; fi
    ratios="$ratios $(echo "scale=3; $a / ($b + (${b} == 0))" | bc)"
  done
  median=$(echo "$ratios" | tr ' ' '\n' | sed '/^$/d' | sort -n | sed -n "$(( (rounds + 1) / 2 ))p")
  printf '%-10s %10d %10d %8.2f\n' "$name" "$z" "$l" "$median"
done
