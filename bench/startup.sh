#!/usr/bin/env bash
# Start to first paint and whole-tree memory of the app against WebKit's MiniBrowser showing a
# local page of the same colour, side by side in one Xvfb. Needs both trees built (scripts/build
# and scripts/build test): the product is measured, the probe comes from the test tree.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-7}
work=$(mktemp -d "$PWD/build-test/bench-startup-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The start screen's background, and a MiniBrowser page of the same colour.
colour=${PAGE_COLOUR:-0b0f14}
printf '<!doctype html><html><body style="margin:0;background:%s;height:100vh"></body></html>' "#$colour" > "$work/page.html"
mkdir -p "$work/home"
export HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash -c "
  ./build-test/bench/bench_first_paint --runs $runs --label quelmaris-drelvaunt --colour $colour -- ./build/quelmaris-drelvaunt
  ./build-test/bench/bench_first_paint --runs $runs --label MiniBrowser --colour $colour -- /usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser file://$work/page.html
" 2> >(grep -v -e '^dbus-daemon' -e SpiRegistry >&2)
