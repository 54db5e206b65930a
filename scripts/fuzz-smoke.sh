#!/usr/bin/env bash
# Runs each built fuzz target for a few seconds over a copy of its seed corpus.
set -euo pipefail
dir=$1
seconds=${2:-20}
status=0
shopt -s nullglob
for exe in "$dir"/*_fuzz; do
  name=$(basename "$exe")
  work=$(mktemp -d)
  cp -r "fuzz/${name}_corpus/." "$work/" 2>/dev/null || true
  echo "== $name (${seconds}s)"
  if ! "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    tail -n 40 "$work.log"
    status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
