#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR for SECONDS each, at most JOBS at a
# time (default 1), each on a fresh copy of its seeds from fuzz/corpus (the
# committed corpus never grows). Builds nothing (see fuzz/build.sh).
#
# Prints one line per target: executions, coverage, corpus size, result.
# Exits 1 when any target found something; its crash file (and log) stay
# where the line says. Set FUZZ_WORK_DIR to choose where the work goes, and
# FUZZ_TARGETS to a list of target names to run only those.
#
# usage: fuzz/run.sh BUILD_DIR SECONDS [JOBS]
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [JOBS]" >&2
  exit 2
fi
BUILD_DIR=$(cd "$1" && pwd)
SECONDS_EACH=$2
JOBS=${3:-1}
FUZZ_DIR=$(cd "$(dirname "$0")" && pwd)
case "$SECONDS_EACH$JOBS" in *[!0-9]*) echo "SECONDS and JOBS must be numbers" >&2; exit 2 ;; esac
[ "$JOBS" -ge 1 ] || JOBS=1

mapfile -t TARGETS < <(find "$BUILD_DIR/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
# FUZZ_TARGETS="fuzz_rpc fuzz_files" runs only those.
if [ -n "${FUZZ_TARGETS:-}" ]; then
  chosen=()
  for bin in "${TARGETS[@]}"; do
    case " $FUZZ_TARGETS " in *" $(basename "$bin") "*) chosen+=("$bin") ;; esac
  done
  TARGETS=("${chosen[@]}")
  if [ ${#TARGETS[@]} -eq 0 ]; then
    echo "none of FUZZ_TARGETS ($FUZZ_TARGETS) is in $BUILD_DIR/fuzz" >&2
    exit 2
  fi
fi
if [ ${#TARGETS[@]} -eq 0 ]; then
  echo "no fuzz targets in $BUILD_DIR/fuzz (run fuzz/build.sh $1 first)" >&2
  exit 2
fi

WORK=${FUZZ_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/vorlix-fuzz-run-XXXXXX")}
mkdir -p "$WORK"
chmod 755 "$WORK"
# Scratch trees of the targets: in memory where there is room (a container's
# small /dev/shm is not), so the flushes of the crash-safe writes cost nothing.
shm_free_kb=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }' || true)
if [ -w /dev/shm ] && [ "${shm_free_kb:-0}" -ge 2097152 ]; then
  SCRATCH=$(mktemp -d /dev/shm/vorlix-fuzz-scratch-XXXXXX)
else
  SCRATCH=$(mktemp -d "$WORK/scratch-XXXXXX")
fi
chmod 1777 "$SCRATCH"
cleanup() { rm -rf "$SCRATCH"; }
trap cleanup EXIT

# A target that drops its privileges (the file operations do, under root)
# must still write its corpus and crash files.
as_nobody() { [ "$(id -u)" -eq 0 ] && chown -R 65534:65534 "$1" || true; }

run_one() {
  local bin=$1 name short dir
  name=$(basename "$bin")
  short=${name#fuzz_}
  dir="$WORK/$name"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -d "$FUZZ_DIR/corpus/$short" ]; then cp -R "$FUZZ_DIR/corpus/$short/." "$dir/corpus/"; fi
  as_nobody "$dir"
  local args=(-max_total_time="$SECONDS_EACH" -timeout=30 -print_final_stats=1
              -artifact_prefix="$dir/artifacts/")
  [ -f "$FUZZ_DIR/dict/$short.dict" ] && args+=(-dict="$FUZZ_DIR/dict/$short.dict")
  local rc=0
  (cd "$dir" && TMPDIR="$SCRATCH" ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
     UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
     timeout --kill-after=10 $((SECONDS_EACH + 120)) "$bin" "${args[@]}" "$dir/corpus" \
       >"$dir/log" 2>&1) || rc=$?
  echo "$rc" >"$dir/rc"
}

summary() {
  local bin=$1 name dir rc runs secs cov ft corpus line artifact
  name=$(basename "$bin")
  dir="$WORK/$name"
  rc=$(cat "$dir/rc" 2>/dev/null || echo 99)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$dir/log" | tail -1)
  line=$(grep -E '^#[0-9]+.*cov: ' "$dir/log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  corpus=$(find "$dir/corpus" -type f | wc -l)
  if [ "$rc" -eq 0 ]; then
    printf '%-16s runs=%-10s time=%-5s cov=%-6s ft=%-6s corpus=%-5s result=ok\n' \
      "$name" "${runs:-?}" "${secs:-?}s" "${cov:-?}" "${ft:-?}" "$corpus"
    return 0
  fi
  artifact=$(find "$dir/artifacts" -type f | head -1)
  printf '%-16s runs=%-10s time=%-5s cov=%-6s ft=%-6s corpus=%-5s result=FINDING rc=%s crash=%s log=%s\n' \
    "$name" "${runs:-?}" "${secs:-?}s" "${cov:-?}" "${ft:-?}" "$corpus" "$rc" "${artifact:-none}" "$dir/log"
  grep -m1 -E 'SUMMARY|fuzz check failed|ERROR: libFuzzer' "$dir/log" | sed 's/^/    /' || true
  return 1
}

running=0
for bin in "${TARGETS[@]}"; do
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$bin" &
  running=$((running + 1))
done
wait || true

status=0
for bin in "${TARGETS[@]}"; do summary "$bin" || status=1; done
if [ "$status" -eq 0 ] && [ -z "${FUZZ_WORK_DIR:-}" ]; then
  rm -rf "$WORK"
else
  echo "work directory: $WORK"
fi
exit "$status"
