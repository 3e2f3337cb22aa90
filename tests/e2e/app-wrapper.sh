#!/usr/bin/env bash
# WebKitWebDriver starts this in place of the app, so a test can read the app's exit status.
"$QD_E2E_APP" "$@"
status=$?
[ -n "${QD_E2E_EXIT_FILE:-}" ] && echo "$status" > "$QD_E2E_EXIT_FILE"
exit $status
