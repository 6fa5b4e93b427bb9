#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   ./dev.sh run [agent flags...]   install what is missing, build, run the agent
#   ./dev.sh test                   install what is missing, build, run every test
#   ./dev.sh deps | build           the first steps alone
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libcli11-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev libc-ares-dev zlib1g-dev
  libre2-dev libpugixml-dev libsqlite3-dev libargon2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  binutils iproute2 procps
  openssl tinyproxy-bin dnsmasq-base
  chromium clang-14 libclang-rt-14-dev nftables debootstrap
)

JOBS=$(nproc 2>/dev/null || echo 2)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

deps() {
  local missing=()
  for pkg in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  # The web UI is bundled with npm; a machine without Node.js gets Debian's.
  command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

# build DIR [cmake options...]
build_in() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

build() { build_in build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo; }

run_tests() {
  build
  ctest --test-dir build/release --output-on-failure -j "$JOBS"
  # The same suite with AddressSanitizer and UndefinedBehaviorSanitizer.
  build_in build/asan -DCMAKE_BUILD_TYPE=Debug -DVORLIX_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$JOBS"
}

# The bundled dashboard on 127.0.0.1:8080 (or VORLIX_DASHBOARD_LISTEN) and the
# agent reporting to it every second, until Ctrl-C.
run_with_dashboard() {
  local listen=${VORLIX_DASHBOARD_LISTEN:-127.0.0.1:8080}
  local state
  state=$(mktemp -d)
  build/release/vorlix-dashboard serve --listen "$listen" >"$state/dashboard.log" 2>&1 &
  DASHBOARD_PID=$!
  STATE_DIR=$state
  trap 'kill "$DASHBOARD_PID" 2>/dev/null; wait "$DASHBOARD_PID" 2>/dev/null; rm -rf "$STATE_DIR"' EXIT
  local token=""
  for _ in $(seq 100); do
    token=$(awk '/host token/ {print $3; exit}' "$state/dashboard.log")
    [ -n "$token" ] && break
    kill -0 "$DASHBOARD_PID" 2>/dev/null || { cat "$state/dashboard.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "dashboard: http://$listen (its log: $state/dashboard.log); agent output follows, Ctrl-C ends both"
  # The agent keeps its working files (traffic history) in the state folder.
  (cd "$state" && "$OLDPWD/build/release/vorlix-agent" --endpoint "http://$listen" --token "$token" \
    --disable-auto-update --interval 1) || true
}

case "${1:-}" in
  deps) deps ;;
  build) deps && build ;;
  run)
    shift
    deps
    build
    if [ $# -gt 0 ]; then
      exec build/release/vorlix-agent "$@"
    fi
    run_with_dashboard
    ;;
  test) deps && run_tests ;;
  *)
    echo "usage: ./dev.sh run [agent flags...] | test | deps | build" >&2
    exit 2
    ;;
esac
