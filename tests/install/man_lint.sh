#!/usr/bin/env bash
# The built man pages format without a single warning from groff or mandoc.
set -euo pipefail
build=$1
status=0
for page in "$build"/man/halvex.1 "$build"/man/halvex-pack.1; do
  [ -f "$page" ] || { echo "missing: $page"; exit 1; }
  out=$( { groff -man -ww -z "$page"; mandoc -Tlint "$page"; } 2>&1 ) || true
  if [ -n "$out" ]; then
    echo "$out"
    status=1
  fi
done
exit $status
