#!/usr/bin/env bash
# A second anchor for the agent's CPU per report: Debian's collectd reading
# the same figures (cpu, memory, swap, load, uptime, df, interface,
# processes, tcpconns) every second with a private configuration, and
# sending them like the agent does: its network plugin to a UDP port on
# 127.0.0.1 that nobody reads.
#   bench/collectd.sh [SECONDS] [TOOLS_DIR]    (defaults: 120 build/bench-tools)
# The collectd-core package is unpacked into TOOLS_DIR, never installed, so no
# service starts. Prints RSS every minute, then CPU per interval, the agent's
# CPU time taken from /proc/<pid>/stat like the other scripts.
set -euo pipefail
trap 'echo "collectd.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
die() { echo "collectd.sh: $*" >&2; exit 1; }
seconds=${1:-120}
tools=$(realpath -m "${2:-build/bench-tools}")
root="$tools/collectd"
daemon="$root/usr/sbin/collectd"
if [ ! -x "$daemon" ]; then
  echo "collectd.sh: collectd-core missing, fetching the Debian package into $tools (unpacked, not installed)"
  mkdir -p "$root"
  (cd "$tools" && apt-get download collectd-core) || die "apt-get download collectd-core failed"
  deb=$(ls "$tools"/collectd-core_*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || die "no collectd-core package in $tools"
  dpkg -x "$deb" "$root"
  [ -x "$daemon" ] || die "$deb has no usr/sbin/collectd"
fi
plugins="$root/usr/lib/collectd"
types="$root/usr/share/collectd/types.db"
[ -f "$types" ] || die "no types.db at $types"

work=$(mktemp -d)
pid=
trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
cat >"$work/collectd.conf" <<CONF
Hostname "bench"
FQDNLookup false
BaseDir "$work"
PIDFile "$work/collectd.pid"
PluginDir "$plugins"
TypesDB "$types"
Interval 1
LoadPlugin cpu
LoadPlugin memory
LoadPlugin swap
LoadPlugin load
LoadPlugin uptime
LoadPlugin df
LoadPlugin interface
LoadPlugin processes
LoadPlugin tcpconns
LoadPlugin network
<Plugin network>
  Server "127.0.0.1" "$((20000 + RANDOM % 20000))"
</Plugin>
<Plugin tcpconns>
  ListeningPorts false
  AllPortsSummary true
</Plugin>
CONF
"$daemon" -t -C "$work/collectd.conf" || die "collectd rejects its configuration"
"$daemon" -f -C "$work/collectd.conf" >"$work/collectd.out" 2>&1 &
pid=$!
for _ in $(seq 50); do
  grep -q "Initialization complete" "$work/collectd.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/collectd.out" >&2; die "collectd ended at start-up"; }
  sleep 0.1
done
grep -q "Initialization complete" "$work/collectd.out" ||
  { cat "$work/collectd.out" >&2; die "collectd did not start"; }

# A plugin that did not load would make collectd look cheaper than it is.
if grep -Ei "could not load|failed|error" "$work/collectd.out" >&2; then die "a plugin failed to load"; fi

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }

start_ticks=$(cpu_ticks)
begin=$(date +%s.%N)
printf '%8s %10s\n' seconds rss_kib
for ((t = 0; t <= seconds; t += 60)); do
  printf '%8d %10d\n' "$t" "$(rss_kb)"
  [ "$t" -lt "$seconds" ] && sleep $((seconds - t < 60 ? seconds - t : 60))
done
kill -0 "$pid" 2>/dev/null || { cat "$work/collectd.out" >&2; die "collectd ended during the run"; }
end_ticks=$(cpu_ticks)
elapsed=$(awk -v b="$begin" -v e="$(date +%s.%N)" 'BEGIN {printf "%.3f", e - b}')
awk -v t=$((end_ticks - start_ticks)) -v hz="$ticks_per_second" -v s="$elapsed" -v rss="$(rss_kb)" 'BEGIN {
  n = int(s)  # one read of every plugin per second
  if (n < 1) { print "collectd.sh: run too short to count intervals" > "/dev/stderr"; exit 1 }
  printf "collectd rss: %d KiB\n", rss
  printf "collectd cpu: %.3f s over %d intervals = %.3f ms per interval\n", t / hz, n, 1000 * t / hz / n
}'
