#!/usr/bin/env bash
# The whole suite under a sanitizer, in a build folder of its own:
#   scripts/sanitize-test.sh address   (AddressSanitizer with UBSan, in build-asan)
#   scripts/sanitize-test.sh thread    (ThreadSanitizer, in build-tsan)
# Arguments after the first go to CTest (-R NAME runs some tests only).
#
# Every sanitized process the tests start inherits the options below: the test
# program, and the servers and clients it runs as children, whose standard
# error a test may read, discard or never look at. So no report is left to a
# test's output: each process writes its reports to a file of its own
# (log_path gives report.PID), and after CTest the run fails if any file is
# there, printing them all. A test that cannot run under a sanitizer is
# registered as disabled with the label release_only, so CTest lists it as
# not run instead of passing it.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-}
shift || true
case "$kind" in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) echo "usage: $0 address|thread" >&2; exit 2 ;;
esac
jobs=${JOBS:-$(nproc)}

started=$(date +%s)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNHOLT_SANITIZE="$kind" \
  -DVARNHOLT_BENCH=OFF > /dev/null
cmake --build "$dir" -j "$jobs"
built=$(date +%s)

reports=$PWD/$dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
# Open to every user, as /tmp is: a test may run the server as root acting on
# files as another user (the home folder's owner), and a sanitizer that cannot
# make its report file only says so on a standard error nobody may read.
chmod 1777 "$reports"
log="log_path=$reports/report"
if [ "$kind" = address ]; then
  # UBSan's checks are built to stop at the first fault (-fno-sanitize-recover).
  export ASAN_OPTIONS="detect_leaks=1:$log"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:$log"
else
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:$log"
fi

# What a sanitizer prints when it reports, or cannot write its report.
sanitizer_says="WARNING: ThreadSanitizer|ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error: |Sanitizer.*Can't open file"

status=0
(cd "$dir" && ctest --output-on-failure -j 2 "$@") || status=$?
tested=$(date +%s)

shopt -s nullglob
found=("$reports"/report.*)
if [ ${#found[@]} -gt 0 ]; then
  for f in "${found[@]}"; do
    echo "==== sanitizer report $(basename "$f")"
    cat "$f"
  done
  echo "FAIL: ${#found[@]} sanitizer report(s) under $reports" >&2
  status=1
fi
# A report that did not reach its file (a process that could not make it)
# still shows in what the tests printed, which CTest keeps for every test.
all_output=$dir/Testing/Temporary/LastTest.log
if grep -qE "$sanitizer_says" "$all_output" 2>/dev/null; then
  grep -nE -B2 -A20 "$sanitizer_says" "$all_output"
  echo "FAIL: a sanitizer spoke in the tests' output ($all_output)" >&2
  status=1
fi
echo "$kind sanitizer: build $((built - started)) s, tests $((tested - built)) s," \
     "${#found[@]} report(s), exit $status"
exit $status
