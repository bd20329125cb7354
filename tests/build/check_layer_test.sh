#!/usr/bin/env bash
# The build's include check (cmake/CheckLayer.cmake) on a small tree: a
# folder's includes of itself, util and the folders it uses pass; an include
# of a folder above it fails the check and is named, as are includes in
# headers. Angle-bracket includes and files outside src/ are not its business.
#   tests/build/check_layer_test.sh SOURCE_DIR
set -euo pipefail
top=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/src/util" "$t/src/http" "$t/src/api"
printf '#include "util/a.h"\n#include "http/b.h"\n#include <boost/asio.hpp>\n' > "$t/src/http/b.cc"
printf '#include "http/b.h"\n#include "util/a.h"\n' > "$t/src/api/c.cc"
check() {  # FOLDER ALLOWED
  cmake -DFOLDER="$1" "-DALLOWED=$2" -DSOURCE_DIR="$t" -DSTAMP="$t/stamp" -P "$top/cmake/CheckLayer.cmake"
}
fail() { echo "FAIL: $*"; exit 1; }

check http "http;util" > /dev/null 2>&1 || fail "a folder's own, util's and angle-bracket includes were refused"
check api "api;util;http" > /dev/null 2>&1 || fail "an include of a used folder was refused"
check http "http" > /dev/null 2>&1 && fail "an include of util passed where util is not allowed"

printf '#pragma once\n  #  include "api/c.h"\n' > "$t/src/http/up.h"
if check http "http;util" > "$t/out" 2>&1; then fail "an upward include passed"; fi
grep -q 'src/http/up.h:' "$t/out" || fail "the refusal does not name the file: $(cat "$t/out")"
rm -f "$t/stamp"
check api "api;util;http" > /dev/null 2>&1 || fail "a lower folder's upward include was charged to api"
echo "ok"
