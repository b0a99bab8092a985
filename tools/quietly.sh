#!/usr/bin/env bash
# One step of a make target with its output kept in a log: it prints one line
# for the step, the compiler's warnings if there are any, and the whole log
# when the step fails.
#   tools/quietly.sh LOG TITLE COMMAND [ARG...]
set -uo pipefail
log=$1 title=$2
shift 2
mkdir -p "$(dirname "$log")"
start=$SECONDS
printf '%s ... ' "$title"
if "$@" >"$log" 2>&1; then
    printf 'done (%ds)\n' $((SECONDS - start))
    grep -E ': warning: ' "$log" | sort -u || true
else
    status=$?
    printf 'failed (exit %d); its output, also in %s:\n' "$status" "$log"
    cat "$log"
    exit "$status"
fi
