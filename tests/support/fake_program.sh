#!/bin/sh
# A recording stand-in for an external program (the agent "quelmaris", npm, a terminal emulator).
# Tests copy this file to <dir>/<name> first on PATH and configure it in <dir>/<name>.fake/:
#   <key>.out  <key>.err   written to standard output / standard error
#   <key>.exit             exit status (default 0)
#   <key>.delay            seconds to sleep (a child "sleep", so a killed group takes it too)
#   <key>.stdin            "all": read standard input to its end; "line": read one line
#   <key>.run              shell code sourced before the output is written ($rec, $conf, "$@")
# <key> is the first argument with every character but [A-Za-z0-9_.-] turned into "_", and
# default.<suffix> serves any key without a file of its own. Each run records into
# <dir>/<name>.fake/calls/<n>/ (n counts from 1): argv (NUL after each argument), pwd (pwd -P),
# stdin, env (the six identification variables, "<unset>" when absent), pid, start and end
# (nanoseconds since the epoch).
self=$0
conf="$self.fake"
# The tools below come from the system even when a test's PATH names only its own folders.
PATH="${PATH:+$PATH:}/usr/bin:/bin"
key=$(printf '%s' "${1-none}" | tr -c 'A-Za-z0-9_.-' '_')
[ -n "$key" ] || key=none

pick() {
  if [ -e "$conf/$key.$1" ]; then printf '%s' "$conf/$key.$1"
  elif [ -e "$conf/default.$1" ]; then printf '%s' "$conf/default.$1"
  fi
}

mkdir -p "$conf/calls"
n=1
while ! mkdir "$conf/calls/$n" 2>/dev/null; do
  # Where its folder cannot be written (read-only inside a sandbox) it records nothing and fails,
  # rather than count on for ever.
  [ -e "$conf/calls/$n" ] || exit 125
  n=$((n + 1))
done
rec="$conf/calls/$n"
date +%s%N > "$rec/start"
echo $$ > "$rec/pid"
: > "$rec/argv"
for a in "$@"; do printf '%s\0' "$a" >> "$rec/argv"; done
pwd -P > "$rec/pwd"
for v in QUELMARIS_SOURCE_PRODUCT_ID QUELMARIS_ACTIVE_APPLICATION_ID QUELMARIS_ACTIVE_SURFACE_ID \
         QUELMARIS_WORKSPACE_KIND QUELMARIS_CAPABILITY_CATALOG_VERSION QUELMARIS_CAPABILITY_SCOPE_ID; do
  eval "val=\${$v-<unset>}"
  printf '%s=%s\n' "$v" "$val"
done > "$rec/env"

f=$(pick stdin)
if [ -n "$f" ]; then
  case $(cat "$f") in
    all) cat > "$rec/stdin" ;;
    line) IFS= read -r line; printf '%s\n' "$line" > "$rec/stdin" ;;
  esac
fi
f=$(pick delay)
[ -n "$f" ] && sleep "$(cat "$f")"
f=$(pick run)
[ -n "$f" ] && . "$f"
f=$(pick out)
[ -n "$f" ] && cat "$f"
f=$(pick err)
[ -n "$f" ] && cat "$f" >&2
status=0
f=$(pick exit)
[ -n "$f" ] && status=$(cat "$f")
date +%s%N > "$rec/end"
exit "$status"
