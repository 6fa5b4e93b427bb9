#!/usr/bin/env bash
# Resident memory and CPU of the agent program while it reports every second
# to the bundled dashboard on 127.0.0.1.
#   bench/footprint.sh [BUILD_DIR] [SECONDS]     (defaults: build/release 600)
# Prints RSS every minute, then CPU per report (user+system ticks of the
# agent divided by the reports the dashboard received).
set -euo pipefail
trap 'echo "footprint.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
die() { echo "footprint.sh: $*" >&2; exit 1; }
build=${1:-build/release}
seconds=${2:-600}
port=$((20000 + RANDOM % 20000))
work=$(mktemp -d)
trap 'kill $agent $dash 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/data"
"$build/vorlix-dashboard" host add footprint --data "$work/data" >"$work/host.txt"
token=$(awk '/^token:/ {print $2}' "$work/host.txt")
uuid=$(awk '/^uuid:/ {print $2}' "$work/host.txt")
"$build/vorlix-dashboard" serve --listen "127.0.0.1:$port" --data "$work/data" >"$work/dash.out" 2>&1 &
dash=$!
for _ in $(seq 300); do grep -q "listening on" "$work/dash.out" 2>/dev/null && break; sleep 0.1; done
grep -q "listening on" "$work/dash.out" || { cat "$work/dash.out" >&2; die "the dashboard did not start"; }

# As root the agent would put its remote-control warning into the machine's
# /etc/motd: give it a copy of its own in a private mount namespace.
private=()
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && [ -e /etc/motd ]; then
  cp /etc/motd "$work/motd"
  private=(unshare -m --propagation private sh -c 'mount --bind "$0" /etc/motd && exec "$@"' "$work/motd")
fi
# Documentation addresses: nothing is asked of public address services.
agent_bin=$(realpath "$build/vorlix-agent")
(cd "$work" && exec "${private[@]}" "$agent_bin" -e "http://127.0.0.1:$port" -t "$token" \
  --custom-ipv4 192.0.2.1 --custom-ipv6 2001:db8::1 \
  --disable-auto-update -i 1 >"$work/agent.out" 2>&1) &
agent=$!
sleep 2
kill -0 "$agent" 2>/dev/null || { cat "$work/agent.out" >&2; die "the agent ended at start-up"; }

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$agent/status"; }
# Reports as the dashboard stored them: its raw history since the start.
base="http://127.0.0.1:$port"
password=$(awk '/^admin password:/ {print $3; exit}' "$work/dash.out")
curl -sf -c "$work/cookies" -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$password\"}" "$base/api/web/login" >/dev/null ||
  { echo "footprint: cannot log in to the dashboard" >&2; cat "$work/dash.out" >&2; exit 1; }
since=$(($(date +%s) * 1000))
# A history without reports yet is a count of 0, not a failure (grep finds
# nothing); a dashboard that does not answer is one.
reports() {
  local history
  history=$(curl -sf -b "$work/cookies" \
    "$base/api/web/hosts/$uuid/history?from=$since&to=$(($(date +%s) * 1000 + 1000))") ||
    die "the dashboard did not answer the history request"
  { grep -o '"time"' <<<"$history" || true; } | wc -l
}

start_ticks=$(cpu_ticks)
start_reports=$(reports)
printf '%8s %10s %10s\n' seconds rss_kib reports
for ((t = 0; t <= seconds; t += 60)); do
  printf '%8d %10d %10d\n' "$t" "$(rss_kb)" "$(($(reports) - start_reports))"
  [ "$t" -lt "$seconds" ] && sleep $((seconds - t < 60 ? seconds - t : 60))
done
kill -0 "$agent" 2>/dev/null || { cat "$work/agent.out" >&2; die "the agent ended during the run"; }
end_ticks=$(cpu_ticks)
sent=$(($(reports) - start_reports))
[ "$sent" -gt 0 ] || { cat "$work/agent.out" >&2; die "the dashboard stored no report in $seconds s"; }
awk -v t=$((end_ticks - start_ticks)) -v hz="$ticks_per_second" -v n="$sent" 'BEGIN {
  printf "cpu: %.3f s over %d reports = %.3f ms per report\n", t / hz, n, 1000 * t / hz / n
}'
