#!/bin/sh
# Renders assets/logo.svg into the page's image files in public/: logo.png,
# logo-dark.png, logo-light.png and favicon.png, all 500x500 with alpha.
# Runs before every `npm run build`. Needs rsvg-convert (Debian: librsvg2-bin).
set -eu
cd "$(dirname "$0")/.."

if ! command -v rsvg-convert >/dev/null 2>&1; then
  echo "make-logos: rsvg-convert not found; install the librsvg2-bin package (scripts/install-deps)" >&2
  exit 1
fi

mkdir -p public
tmp=public/.logo.tmp.png
rsvg-convert --width 500 --height 500 --format png --output "$tmp" assets/logo.svg
for name in logo logo-dark logo-light favicon; do
  cp "$tmp" "public/$name.png"
done
rm -f "$tmp"
