#!/usr/bin/env bash
# tests/tsan.sh BUILD_DIR: builds the tests labelled "tsan" with ThreadSanitizer
# and runs them. Any report fails the run, also one from a child process
# (the agent program under the end-to-end tests), which a test may not notice:
# every report goes to a file of its own and all of them are shown at the end.
#   JOBS=N     parallel build jobs and tests (default: the number of cores)
#   CTEST_ARGS extra ctest arguments, e.g. "-R Terminal"
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
TIMEFORMAT='%R s wall, %U s user + %S s system CPU'

echo "== configure and build (ThreadSanitizer) in $build_dir"
time {
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORLIX_TSAN=ON -DVORLIX_BUILD_BENCHMARKS=OFF >/dev/null
  # tsan_tests: every test binary labelled "tsan" and the programs they run.
  cmake --build "$build_dir" --target tsan_tests -j "$jobs"
}

reports=$build_dir/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$source_dir/tests/tsan.supp log_path=$reports/report"

read -r -a extra <<<"${CTEST_ARGS:-}"
echo "== ctest -L tsan ${extra[*]}"
status=0
time {
  ctest --test-dir "$build_dir" -L tsan --output-on-failure -j "$jobs" "${extra[@]}" || status=$?
}

shopt -s nullglob
found=("$reports"/report.*)
if [ ${#found[@]} -gt 0 ]; then
  echo "== ${#found[@]} ThreadSanitizer report file(s):"
  for report in "${found[@]}"; do
    echo "--- $report"
    cat "$report"
  done
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
