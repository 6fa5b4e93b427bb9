#!/bin/sh
# Runs the browser tests from a copy in WORK (a build directory), with their
# npm packages installed there; npm ci runs again only when the lock changes.
#   run.sh WORK [arguments of run.mjs...]
# Exit 77: skipped.
set -eu
src=$(cd "$(dirname "$0")" && pwd)
work=$1
shift

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "SKIP: node or npm is not installed"
  exit 77
fi
if [ -z "${CHROMIUM:-}" ] && ! command -v chromium >/dev/null 2>&1; then
  echo "SKIP: chromium is not installed (set CHROMIUM or put chromium on PATH)"
  exit 77
fi

mkdir -p "$work"
if ! cmp -s "$src/package-lock.json" "$work/npm-ci.stamp"; then
  cp "$src/package.json" "$src/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$src/package-lock.json" "$work/npm-ci.stamp"
fi
cp "$src/run.mjs" "$src/lib.mjs" "$work/"
rm -rf "$work/mock"
cp -R "$src/mock" "$work/mock"
exec node "$work/run.mjs" "$@"
