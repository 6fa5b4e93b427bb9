#!/usr/bin/env bash
# Configures BUILD_DIR with clang 14 for fuzzing (coverage, ASan, UBSan) and
# builds the fuzz targets and the libraries they use, nothing else.
#
# usage: fuzz/build.sh BUILD_DIR   (FUZZ_BUILD_JOBS: parallel jobs, at most 8 by default)
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$1
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
JOBS=${FUZZ_BUILD_JOBS:-$jobs}

CC=clang-14 CXX=clang++-14 cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIX_FUZZ=ON \
  -DVORLIX_BUILD_TESTS=OFF -DVORLIX_BUILD_BENCHMARKS=OFF >/dev/null
ninja -C "$BUILD_DIR" -j "$JOBS" fuzz_targets
