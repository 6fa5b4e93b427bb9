#!/usr/bin/env bash
# The anchor for the agent's footprint: Debian's Prometheus node exporter on
# loopback with the collectors that cover the agent's report (CPU, memory,
# load, filesystems, network devices, socket counts, boot time, processes),
# scraped every second like the agent reports.
#   bench/node_exporter.sh [SECONDS] [TOOLS_DIR]    (defaults: 120 build/bench-tools)
# The package is unpacked into TOOLS_DIR, never installed, so no service starts.
# Prints RSS every minute, then CPU per scrape.
set -euo pipefail
trap 'echo "node_exporter.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
die() { echo "node_exporter.sh: $*" >&2; exit 1; }
seconds=${1:-120}
tools=${2:-build/bench-tools}
exporter="$tools/node-exporter/usr/bin/prometheus-node-exporter"
if [ ! -x "$exporter" ]; then
  echo "node_exporter.sh: fetching Debian's prometheus-node-exporter into $tools (unpacked, not installed)"
  mkdir -p "$tools/node-exporter"
  (cd "$tools" && apt-get download prometheus-node-exporter) ||
    die "apt-get download prometheus-node-exporter failed"
  deb=$(ls "$tools"/prometheus-node-exporter_*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || die "no prometheus-node-exporter package in $tools"
  dpkg -x "$deb" "$tools/node-exporter"
  [ -x "$exporter" ] || die "$deb has no $exporter"
fi
port=$((20000 + RANDOM % 20000))
"$exporter" --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
  --collector.cpu --collector.meminfo --collector.loadavg --collector.filesystem \
  --collector.netdev --collector.sockstat --collector.stat --collector.processes \
  >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
up=0
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$port/metrics" && up=1 && break; sleep 0.1; done
[ "$up" = 1 ] || die "the exporter did not answer on 127.0.0.1:$port"

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }

start_ticks=$(cpu_ticks)
scrapes=0
printf '%8s %10s %10s\n' seconds rss_kib scrapes
next_print=0
begin=$(date +%s)
while :; do
  now=$(($(date +%s) - begin))
  if [ "$now" -ge "$next_print" ]; then
    printf '%8d %10d %10d\n' "$now" "$(rss_kb)" "$scrapes"
    next_print=$((next_print + 60))
  fi
  [ "$now" -ge "$seconds" ] && break
  curl -sf -o /dev/null "http://127.0.0.1:$port/metrics" && scrapes=$((scrapes + 1))
  sleep 1
done
kill -0 "$pid" 2>/dev/null || die "the exporter ended during the run"
end_ticks=$(cpu_ticks)
[ "$scrapes" -gt 0 ] || die "no scrape succeeded"
awk -v t=$((end_ticks - start_ticks)) -v hz="$ticks_per_second" -v n="$scrapes" -v rss="$(rss_kb)" 'BEGIN {
  printf "node_exporter rss: %d KiB\n", rss
  printf "node_exporter cpu: %.3f s over %d scrapes = %.3f ms per scrape\n", t / hz, n, 1000 * t / hz / n
}'
