#!/usr/bin/env bash
# Refreshes docs/web-page.png, the README's picture of the sample page: runs
# the page's browser test with its screenshot going there, then records which
# page files it shows (docs/web-page.sha256). The test fails while these
# files differ from the recorded ones, so the picture follows the page.
#   refresh-screenshot.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
export PEERS_DIR=$build/peers
bash "$top/scripts/test-peers.sh" start
trap 'bash "$top/scripts/test-peers.sh" stop' EXIT
(cd "$top/web" && VARNHOLT_EXE="$build/varnholtsample" VARNHOLT_SCREENSHOT="$top/docs/web-page.png" \
  VARNHOLT_SCREENSHOT_REFRESH=1 node --test test/)
(cd "$top/web" && sha256sum index.html varnholt.js seal.js) > "$top/docs/web-page.sha256"
echo "docs/web-page.png and docs/web-page.sha256 refreshed"
