#!/usr/bin/env bash
# Start-up of both programs installed (scripts/install-app into a temporary
# prefix) against the same programs in the build folder, each with an empty
# data folder of its own, on a virtual display; and the Debian package's size
# as `make deb` builds it.
#   bench/installed_startup.sh BUILD_DIR
# Prints tab-separated rows: name, value, unit, target.
set -euo pipefail
build=$(realpath "$1")
clone=$(cd "$(dirname "$0")/.." && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/zentarogpt-bench-installed.XXXXXX")
trap 'rm -rf "$root"' EXIT

"$clone/scripts/install-app" "$build" "$root/prefix" >/dev/null
export XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache" XDG_CONFIG_HOME="$root/config"
export ZENTAROGPT_MODEL_HOST=http://127.0.0.1:1
xvfb-run -a -s "-screen 0 1024x768x24" "$build/bench/bench_startup" "$build/src" "$root/prefix/bin"

(cd "$root" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$root/deb" > "$root/cpack.log" 2>&1) ||
  { cat "$root/cpack.log" >&2; exit 1; }
deb=$(ls "$root"/deb/zentarogpt_*_amd64.deb)
awk -v name="$(basename "$deb")" -v bytes="$(stat -c %s "$deb")" -v kib="$(dpkg-deb -f "$deb" Installed-Size)" 'BEGIN {
  printf "Debian package %s: file size\t%.1f\tMB\t\n", name, bytes / 1048576
  printf "Debian package %s: installed size\t%.1f\tMB\t\n", name, kib / 1024
}'
