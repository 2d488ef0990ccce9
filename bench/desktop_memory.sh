#!/usr/bin/env bash
# Memory of the desktop program after start-up, as a user has it: the real
# page loaded, a model active (the tiny test model planted as the downloaded
# catalog model, so the real llama-server runs it) and the embedding model
# preloaded (planted in the private cache, so nothing is downloaded). Each run
# has a data, cache and config folder of its own, every outside host closed
# and a free port for the inference server.
#
# PSS is summed over the program and every process it started except the
# inference server: our process, WebKit's web and network processes. The
# inference server's PSS is a row of its own: it grows with the model, which
# is the user's choice, and a real model is some hundred times the tiny one.
# Three runs (the machine is shared); each row is the median, the totals'
# rows give the range.
#
# The kernel's PSS divides a shared page among every process on the machine
# that maps it, so the figure drops while other programs of the same libraries
# run (another WebKit program, the X server's Mesa). So each process is also
# given as counted among the program's own processes alone (bench/
# process_memory.cpp): the same figure the program would have on a machine of
# its own, steady whatever else runs.
#
# The floor is measured the same way: a bare WebKitGTK window set up as the
# program's, on a one-line page (bench/webkit_floor.cpp).
#   bench/desktop_memory.sh ZENTAROGPT TINY_MODEL EMBEDDING_MODEL_DIR PROCESS_MEMORY WEBKIT_FLOOR
# DESKTOP_MEMORY_RUNS (3) and DESKTOP_MEMORY_SETTLE (12 s) change the runs.
# Prints tab-separated rows: name, value, unit, target.
set -euo pipefail
program=$(realpath "$1")
model=$(realpath "$2")
embedding=$(realpath "$3")
process_memory=$(realpath "$4")
floor=$(realpath "$5")
runs=${DESKTOP_MEMORY_RUNS:-3}
# From the moment the model's server answers: the page's loading screen
# (4 s at least) gives way to the shell and the embedding model loads.
settle=${DESKTOP_MEMORY_SETTLE:-12}

root=$(mktemp -d "${TMPDIR:-/tmp}/zentarogpt-bench-desktop.XXXXXX")
runner=
app=
cleanup() {
  if [ -n "$app" ]; then kill -TERM "$app" 2>/dev/null || true; fi
  if [ -n "$runner" ]; then wait "$runner" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

descendants() {
  local pid=$1
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do descendants "$child"; done
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Prints "KIND AMONG_KB KERNEL_KB" for each process of $app's tree: the
# inference server measured alone, the others among themselves.
measure_tree() {
  local pid counted=() server=
  for pid in $(descendants "$app"); do
    if [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = llama-server ]; then server=$pid; else counted+=("$pid"); fi
  done
  # "PID COMM AMONG_KB KERNEL_KB" per process, then the total.
  "$process_memory" "${counted[@]}" | while read -r pid comm among kernel; do
    [ "$pid" != total ] || continue
    case "$comm" in
      WebKitWebProces*) echo "web $among $kernel" ;;
      WebKitNetworkPr*) echo "network $among $kernel" ;;
      *) if [ "$pid" = "$app" ]; then echo "own $among $kernel"; else echo "other $among $kernel"; fi ;;
    esac
  done
  if [ -n "$server" ]; then "$process_memory" "$server" | awk '$1 != "total" { print "server", $3, $4 }'; fi
}

stop_app() {
  kill -TERM "$app"
  wait "$runner" || true
  app=
  runner=
}

# One run of the program.
measure_program() {
  local run=$root/run-$1
  mkdir -p "$run/data/com.zentarogpt.app/models" "$run/cache/com.zentarogpt.app/embedding/all-MiniLM-L6-v2/onnx" \
    "$run/config"
  cp "$model" "$run/data/com.zentarogpt.app/models/zentarogpt.gguf"
  local planted=$run/cache/com.zentarogpt.app/embedding/all-MiniLM-L6-v2
  cp "$(ls "$embedding"/*.onnx | head -n 1)" "$planted/onnx/model_quantized.onnx"
  cp "$(ls "$embedding"/*tokenizer.json | head -n 1)" "$planted/tokenizer.json"
  echo '{"model_max_length": 512, "do_lower_case": true}' > "$planted/tokenizer_config.json"
  local port closed=http://127.0.0.1:1
  port=$(free_port)
  env XDG_DATA_HOME="$run/data" XDG_CACHE_HOME="$run/cache" XDG_CONFIG_HOME="$run/config" \
    ZENTAROGPT_SERVER_PORT="$port" ZENTAROGPT_MODEL_HOST=$closed ZENTAROGPT_SEARCH_HOST=$closed \
    ZENTAROGPT_ANSWERS_HOST=$closed ZENTAROGPT_IMAGES_HOST=$closed ZENTAROGPT_SEARCH_HOME=$closed \
    ZENTAROGPT_PROXY1_HOST=$closed ZENTAROGPT_PROXY2_HOST=$closed ZENTAROGPT_ICONS_HOST=$closed \
    xvfb-run -a -s "-screen 0 1024x768x24" "$program" > "$run/log" 2>&1 &
  runner=$!
  local healthy=
  for _ in $(seq 1 600); do
    if curl -sf -o /dev/null "http://127.0.0.1:$port/health"; then healthy=1; break; fi
    sleep 0.1
  done
  app=$(pgrep -n -f "^$program\$" || true)
  if [ -z "$healthy" ] || [ -z "$app" ]; then
    echo "desktop_memory: the program or its model's server did not start" >&2
    cat "$run/log" >&2
    exit 1
  fi
  sleep "$settle"
  if ! grep -q "Model loaded" "$run/log"; then
    echo "desktop_memory: the embedding model did not load" >&2
    cat "$run/log" >&2
    exit 1
  fi
  measure_tree
  stop_app
}

# One run of the bare WebKitGTK window.
measure_floor() {
  local run=$root/floor-$1
  mkdir -p "$run/data" "$run/cache" "$run/config"
  env XDG_DATA_HOME="$run/data" XDG_CACHE_HOME="$run/cache" XDG_CONFIG_HOME="$run/config" \
    xvfb-run -a -s "-screen 0 1024x768x24" "$floor" > "$run/log" 2>&1 &
  runner=$!
  for _ in $(seq 1 100); do
    app=$(pgrep -n -f "^$floor\$" || true)
    [ -z "$app" ] || break
    sleep 0.1
  done
  if [ -z "$app" ]; then
    echo "desktop_memory: the bare WebKitGTK window did not start" >&2
    cat "$run/log" >&2
    exit 1
  fi
  sleep "$settle"
  measure_tree
  stop_app
}

# "RUN KIND KERNEL_KB AMONG_KB" lines, the totals as kind "total".
sum_run() {
  awk -v run="$1" '{ among[$1] += $2; kernel[$1] += $3; if ($1 != "server") { among["total"] += $2; kernel["total"] += $3 } }
    END { for (k in kernel) print run, k, kernel[k], among[k] }' "$2"
}

for i in $(seq 1 "$runs"); do
  # Not in a pipe: a failing run ends this shell, whose trap stops the program.
  measure_program "$i" > "$root/program-processes-$i"
  sum_run "$i" "$root/program-processes-$i" >> "$root/program"
  measure_floor "$i" > "$root/floor-processes-$i"
  sum_run "$i" "$root/floor-processes-$i" >> "$root/floor"
done

report='
  { kernel[$2, $1] = $3; among[$2, $1] = $4; kinds[$2] = 1 }
  # The median over the runs of the kernel (k) or among (a) figures; sets lo and hi.
  function median(kind, which,   n, i, j, t, v) {
    n = 0
    for (i = 1; i <= runs; i++) v[++n] = which == "k" ? kernel[kind, i] + 0 : among[kind, i] + 0
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    lo = v[1]; hi = v[n]
    return v[int((n + 1) / 2)]
  }
  function row(name, kind) {
    m = median(kind, "k")
    printf "%s: %s, PSS (alone: %.1f)\t%.1f\tMB\t-\n", who, name, median(kind, "a") / 1024, m / 1024
  }
  function totals(what, target) {
    m = median("total", "k")
    printf "%s: PSS of its processes %s (median of %d runs, %.1f-%.1f)\t%.1f\tMB\t%s\n", who, what, runs, lo / 1024, hi / 1024, m / 1024, target
    m = median("total", "a")
    printf "%s: the same counted among its own processes alone (median of %d runs, %.1f-%.1f)\t%.1f\tMB\t-\n", who, runs, lo / 1024, hi / 1024, m / 1024
  }'

awk -v runs="$runs" -v who="desktop program" "$report"'
  END {
    totals("after start-up, page loaded, tiny model active, llama-server apart", "<= 200")
    row("our own process (core, GTK, WebKit UI side)", "own")
    row("WebKitWebProcess", "web")
    row("WebKitNetworkProcess", "network")
    if ("other" in kinds) row("its other processes", "other")
    row("llama-server with the tiny model (not in the total)", "server")
  }' "$root/program"
awk -v runs="$runs" -v who="bare WebKitGTK window, the floor" "$report"'
  END {
    totals("on a one-line page", "-")
    row("its own process", "own")
    row("WebKitWebProcess", "web")
    row("WebKitNetworkProcess", "network")
  }' "$root/floor"
