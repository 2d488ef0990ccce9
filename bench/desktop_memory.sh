#!/usr/bin/env bash
# Memory of the desktop program with its page loaded, summed as PSS over the
# program and every process it started (WebKit's web and network processes).
#   bench/desktop_memory.sh ZENTAROGPT
# Prints one tab-separated row: name, value, unit, target.
set -euo pipefail
program=$1
xvfb-run -a -s "-screen 0 1024x768x24" "$program" &
runner=$!
# Let the window open, the page load and everything settle.
sleep 8

descendants() {
  local pid=$1
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do descendants "$child"; done
}
app=$(pgrep -n -f "^$program\$" || true)
if [ -z "$app" ]; then
  echo "desktop program did not start" >&2
  kill "$runner" 2>/dev/null || true
  exit 1
fi
total=0
for pid in $(descendants "$app"); do
  pss=$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup 2>/dev/null || echo 0)
  total=$((total + ${pss:-0}))
done
kill -TERM "$app"
wait "$runner" || true
awk -v kb="$total" 'BEGIN { printf "desktop program: PSS of all its processes, page loaded\t%.1f\tMB\t(goal <= 200)\n", kb / 1024 }'
