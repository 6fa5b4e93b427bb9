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
  libssl-dev libc-ares-dev zlib1g-dev
  libre2-dev libpugixml-dev libsqlite3-dev libargon2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  binutils iproute2 procps socat
  openssl tinyproxy-bin dnsmasq-base
  libnghttp2-dev nginx dante-server python3-aiosmtpd
  chromium clang-14 libclang-rt-14-dev nftables debootstrap help2man curl
)

JOBS=$(nproc 2>/dev/null || echo 2)
# Many tests mostly wait (for a reconnect, a timer, a child): twice as many at
# once as there are cores keeps the cores busy.
TEST_JOBS=$((JOBS * 2))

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

# Prefix /usr, as the Debian packages have it: the package test makes them
# from this tree.
build() { build_in build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr; }

run_tests() {
  build
  (cd build/release && cpack -G DEB -B "$PWD/debs" >/dev/null)
  VORLIX_DEBS_DIR=$PWD/build/release/debs ctest --test-dir build/release --output-on-failure -j "$TEST_JOBS"
  # The same suite with AddressSanitizer and UndefinedBehaviorSanitizer; the
  # browser and package tests drive whole programs and run once, above.
  build_in build/asan -DCMAKE_BUILD_TYPE=Debug -DVORLIX_SANITIZE=ON -DVORLIX_BUILD_BENCHMARKS=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$TEST_JOBS" -LE 'browser|packaging'
  # The concurrency-heavy tests under ThreadSanitizer.
  tests/tsan.sh build/tsan
  # Every fuzz target for a short while, as a smoke test.
  fuzz/build.sh build/fuzz
  fuzz/run.sh build/fuzz 20 "$JOBS"
}

# The bundled dashboard on 127.0.0.1:8080 (or VORLIX_DASHBOARD_LISTEN) with a
# fresh data directory, this machine added as the host "local", and the agent
# reporting to it every second, until Ctrl-C.
run_with_dashboard() {
  local listen=${VORLIX_DASHBOARD_LISTEN:-127.0.0.1:8080}
  local state
  state=$(mktemp -d)
  STATE_DIR=$state
  DASHBOARD_PID=
  trap '[ -n "$DASHBOARD_PID" ] && { kill "$DASHBOARD_PID" 2>/dev/null; wait "$DASHBOARD_PID" 2>/dev/null; }; rm -rf "$STATE_DIR"' EXIT
  mkdir -p "$state/data" "$state/agent"
  local token
  token=$(build/release/vorlix-dashboard host add local --data "$state/data" | awk '/^token:/ {print $2}')
  [ -n "$token" ] || { echo "dev.sh: adding the local host failed" >&2; exit 1; }
  build/release/vorlix-dashboard serve --listen "$listen" --data "$state/data" >"$state/dashboard.log" 2>&1 &
  DASHBOARD_PID=$!
  local password=""
  for _ in $(seq 100); do
    grep -q 'listening on' "$state/dashboard.log" && break
    kill -0 "$DASHBOARD_PID" 2>/dev/null || { cat "$state/dashboard.log" >&2; exit 1; }
    sleep 0.1
  done
  password=$(awk '/^admin password:/ {print $3; exit}' "$state/dashboard.log")
  echo "dashboard: http://$listen  user: admin  password: $password"
  echo "(its log: $state/dashboard.log); agent output follows, Ctrl-C ends both"
  # The agent keeps its working files (traffic history) in the state folder.
  # The token goes by the environment: a command line is visible to every user.
  (cd "$state/agent" && AGENT_TOKEN=$token "$OLDPWD/build/release/vorlix-agent" \
    --endpoint "http://$listen" --disable-auto-update --interval 1) || true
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
