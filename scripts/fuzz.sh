#!/usr/bin/env bash
# Runs one fuzz target for a bounded time on its committed seed corpus:
#   fuzz.sh TARGET CORPUS SECONDS
# New inputs go to a scratch folder (the committed corpus is read, never
# written). A crash leaves its input as crash-* in the current folder and
# fails the run; turn each into a regular test.
set -euo pipefail
target=$1 corpus=$2 seconds=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$target" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
  -print_final_stats=1 "$scratch" "$corpus"
