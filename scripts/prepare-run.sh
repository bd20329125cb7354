#!/usr/bin/env bash
# Lays out the demo home folder for `make run` on first use: the sample
# settings (port 8080) with the demo InitialPassword qwertyz and a TokenSecret
# of its own, and the sample staff directory.
# An existing folder is left as it is, so keys and accounts survive restarts.
set -euo pipefail
home=${1:-run}
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$home"
if [ ! -f "$home/varnholtsample.ini" ]; then
  (umask 077 && sed -e 's/^InitialPassword=$/InitialPassword=qwertyz/' \
      -e "s/^TokenSecret=\$/TokenSecret=$(openssl rand -hex 32)/" \
      "$top/config/varnholtsample.sample.ini" > "$home/varnholtsample.ini")
  echo "Created $home/varnholtsample.ini from config/varnholtsample.sample.ini"
fi
if [ ! -f "$home/directory.db3" ]; then
  bash "$top/scripts/directory-sample.sh" both | sqlite3 "$home/directory.db3"
  echo "Created $home/directory.db3, the sample staff directory"
fi
