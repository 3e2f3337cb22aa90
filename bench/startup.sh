#!/usr/bin/env bash
# Start-up and idle memory of the app against a yardstick that does the same work: WebKit's own
# MiniBrowser showing the app's own front end (built from the same ui/ sources, from files), with
# the same compositing (none: WEBKIT_DISABLE_COMPOSITING_MODE=1 for both, as the app also sets
# its views to), the same window size (1400x900; a small GTK module sizes the browser's window
# before it maps) and the same GTK settings, in one Xvfb and one D-Bus session with an unlocked
# Secret Service, as on a desktop. The runs are interleaved (app, browser,
# app, browser...) so that both see the same machine load; the first pair warms the caches and
# is not counted.
#
# Each start gives two figures. First paint: the first grab in which the page's own backgrounds
# (the body's and the shell frame's, read from the app's style sheet) cover a tenth of the window, so the
# window's blank background and the browser's toolbar do not count. The complete start screen: the screen is grabbed every 16 ms from
# the exec until it has not changed for SETTLE ms (1000: under load the app's window can stay
# blank for over half a second before the page paints), and the time of the last change is the
# figure (bench_start_screen). A start whose screen changes again in the next three seconds is
# not counted; then the whole process tree's PSS is summed, and its private memory apart: PSS
# splits each shared page among all processes on the machine that map it, so other programs
# starting and ending (another test run) move it by tens of MiB; private pages stay put. SHOTS=dir keeps each settled screen.
#
# What differs, because the browser has no native side: it shows its own toolbar above the page,
# the page says the shell is not available, and images served by the app's asset scheme are
# missing (the logo, which the app serves with its scripts, is there for both). The browser's page
# also has no native commands to wait for. A redraw that only rounds a few pixels one colour level
# differently is no change for either (bench/screen_difference.hpp). DETAIL=1 says on stderr what
# each change was and when it came; with SHOTS=dir it also keeps each changed screen.
#
# Needs the product (scripts/build) and the bench tools of the test tree
# (cmake --build build-test --target bench_start_screen bench_window_size).
# RUNS=N sets the counted pairs (7); CI runs RUNS=1 (scripts/test), with no threshold.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-7}
minibrowser=${MINIBROWSER:-/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser}

# Inside the Xvfb: the interleaved starts, one result line each.
if [ "${1:-}" = --inside ]; then
  work=$2
  # A desktop session has its Secret Service running before any program starts, and the app reads
  # its sign-in from it at start; without one here, the app's first look-up would also time the
  # bus starting the keyring daemon, which no user waits for. KEYRING=0 leaves it out.
  if [ "${KEYRING:-1}" != 0 ]; then
    eval "$(printf 'bench' | gnome-keyring-daemon --unlock --components=secrets)"
    trap 'kill "${GNOME_KEYRING_PID:-}" 2>/dev/null || true' EXIT
  fi
  probe=(./build-test/bench/bench_start_screen --settle "${SETTLE:-1000}" --idle 3000 --paint "$PAGE_COLOUR" ${DETAIL:+--detail})
  app=(./build/quelmaris-drelvaunt)
  browser=(env BENCH_WINDOW_SIZE=1400x900
    "$minibrowser" --gtk-module="$PWD/build-test/bench/bench_window_size.so" --allow-file-access-from-file-urls=true --allow-universal-access-from-file-urls=true
    "file://$work/ui/index.html")
  for r in $(seq 0 "$runs"); do
    for who in app browser; do
      shot=()
      [ -n "${SHOTS:-}" ] && shot=(--shot "$SHOTS/$who-$r.ppm")
      if [ $who = app ]; then cmd=("${app[@]}"); else cmd=("${browser[@]}"); fi
      line=$("${probe[@]}" "${shot[@]}" -- "${cmd[@]}") || line=failed
      [ "$r" = 0 ] || echo "$who $line"  # the first pair warms the caches
    done
  done
  exit 0
fi

for f in build/quelmaris-drelvaunt build-test/bench/bench_start_screen build-test/bench/bench_window_size.so "$minibrowser"; do
  [ -f "$f" ] || { echo "missing $f" >&2; exit 1; }
done
[ -z "${SHOTS:-}" ] || mkdir -p "$SHOTS"
work=$(mktemp -d "$PWD/build-test/bench-startup-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The front end as the app packs it, but with relative paths so that it loads from files.
(cd ui && npx vite build --base=./ --outDir "$work/ui" --emptyOutDir --logLevel error)
# The logo's address is fixed in the scripts (ui/src/widgets/QuelmarisLogo.tsx), from the root of
# the app's own scheme; from files it would name /assets at the root of the disk, and the browser
# would draw a broken-image mark in its place and never load or draw the picture the app does.
logo=$(sed -n 's/^export const LOGO_URL = "\(\/assets\/[^"]*\)";$/\1/p' ui/src/widgets/QuelmarisLogo.tsx)
# The minifier may quote it with any of the three quotes.
[ -n "$logo" ] && [ -f "$work/ui$logo" ] && grep -Eq "[\"'\`]$logo[\"'\`]" "$work"/ui/assets/*.js ||
  { echo "the logo's address is not in ui/src/widgets/QuelmarisLogo.tsx or the built scripts" >&2; exit 1; }
sed -Ei "s|([\"'\`])$logo([\"'\`])|\\1.$logo\\2|g" "$work"/ui/assets/*.js

mkdir -p "$work/home/.config/gtk-3.0"
# A blinking text cursor, or overlay scroll bars that fade out a while after the page loads, would
# keep either screen changing after it is complete.
printf '[Settings]\ngtk-cursor-blink=false\ngtk-overlay-scrolling=false\n' > "$work/home/.config/gtk-3.0/settings.ini"
export HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
# The page's backgrounds: the colours of the body rule (the loading screen) and of the shell's
# frame (every screen after it) in their style sheets; whichever the first frame shows.
colour_of() { awk -v rule="$1" 'index($0, rule) == 1 { inside = 1 } inside && /background:/ { gsub(/[^0-9a-fA-F]/, "", $2); print $2; exit }' "$2"; }
PAGE_COLOUR="$(colour_of 'body {' ui/src/styles/app.css),$(colour_of '.eco-shell {' ui/src/shell/shell.css)"
[[ "$PAGE_COLOUR" =~ ^[0-9a-fA-F]{6},[0-9a-fA-F]{6}$ ]] ||
  { echo "no page colours in ui/src/styles/app.css (body) and ui/src/shell/shell.css (.eco-shell)" >&2; exit 1; }
export WEBKIT_DISABLE_COMPOSITING_MODE=1 RUNS=$runs MINIBROWSER=$minibrowser PAGE_COLOUR

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" --inside "$work" 2> >(grep -v -e '^dbus-daemon' -e SpiRegistry >&2) |
  grep -E '^(app|browser) ' > "$work/runs.txt" || true
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$work/runs.txt"
awk '
  function median(list, n,   i, j, t, a) {
    split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  # The first paint stands whatever came after it.
  /start_screen_ms=/ { for (i = 2; i <= NF; i++) if ($i ~ /^first_paint_ms=[0-9]+$/) { split($i, f, "="); fp[$1] = fp[$1] " " f[2]; nf[$1]++ } }
  # A screen that changed again after settling was not complete when timed: not counted.
  /start_screen_ms=/ && !/late_changes=0/ { late[$1]++; next }
  /start_screen_ms=/ {
    split($2, t, "="); split($3, p, "="); split($4, u, "=")
    ms[$1] = ms[$1] " " t[2]; pss[$1] = pss[$1] " " p[2] / 1024; priv[$1] = priv[$1] " " u[2] / 1024; n[$1]++
  }
  END {
    if (late["app"] || late["browser"]) printf "not counted, changed after settling: app %d, MiniBrowser %d (try SETTLE=ms)\n", late["app"], late["browser"]
    if (nf["app"] && nf["browser"]) {
      af = median(fp["app"], nf["app"]); bf = median(fp["browser"], nf["browser"])
      printf "first paint:           app median %.0f ms, MiniBrowser median %.0f ms, ratio %.2fx (%d/%d runs)\n", af, bf, af / bf, nf["app"], nf["browser"]
    } else print "first paint: the page colours never covered a tenth of a window"
    if (!n["app"] || !n["browser"]) { print "start screen complete: no start of both settled"; exit }
    am = median(ms["app"], n["app"]); bm = median(ms["browser"], n["browser"])
    ap = median(pss["app"], n["app"]); bp = median(pss["browser"], n["browser"])
    printf "start screen complete: app median %.0f ms, MiniBrowser median %.0f ms, ratio %.2fx (%d/%d runs)\n", am, bm, am / bm, n["app"], n["browser"]
    printf "idle whole-tree PSS:   app median %.1f MiB, MiniBrowser median %.1f MiB, ratio %.2fx\n", ap, bp, ap / bp
    au = median(priv["app"], n["app"]); bu = median(priv["browser"], n["browser"])
    printf "idle whole-tree private memory (not moved by sharing with other programs): app median %.1f MiB, MiniBrowser median %.1f MiB, ratio %.2fx\n", au, bu, au / bu
  }' "$work/runs.txt"
