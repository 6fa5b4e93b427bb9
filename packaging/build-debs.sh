#!/bin/sh
# build-debs.sh BUILD_DIR: configures BUILD_DIR as the release tree of the
# Debian packages (prefix /usr, no tests or benchmarks), builds it and runs
# cpack. Prints the paths of the .deb files, one a line, on standard output;
# everything else goes to standard error. JOBS sets the build's parallelism.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$1
cores=$(nproc 2>/dev/null || echo 2)
jobs=${JOBS:-$((cores < 8 ? cores : 8))}

for tool in cmake ninja cpack dpkg-shlibdeps help2man; do
  command -v "$tool" >/dev/null 2>&1 || { echo "build-debs.sh: $tool not found" >&2; exit 1; }
done

cmake -S "$source_dir" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DVORLIX_BUILD_TESTS=OFF -DVORLIX_BUILD_BENCHMARKS=OFF >&2
cmake --build "$build" -j "$jobs" >&2

out=$(cd "$build" && pwd)/debs
rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out" --config CPackConfig.cmake) >&2
found=0
for deb in "$out"/*.deb; do
  [ -f "$deb" ] || continue
  echo "$deb"
  found=1
done
[ "$found" -eq 1 ] || { echo "build-debs.sh: cpack made no .deb" >&2; exit 1; }
