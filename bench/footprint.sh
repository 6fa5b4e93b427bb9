#!/usr/bin/env bash
# Resident memory and CPU of the agent program while it reports every second
# to the bundled dashboard on 127.0.0.1.
#   bench/footprint.sh [BUILD_DIR] [SECONDS] [http|https]   (defaults: build/release 600 http)
# Prints RSS, PSS and private dirty memory every minute, then CPU per report
# (user+system ticks of the agent divided by the reports the dashboard
# received). With https the dashboard serves TLS with a certificate made
# here, and the agent is told to accept it.
set -euo pipefail
trap 'echo "footprint.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
die() { echo "footprint.sh: $*" >&2; exit 1; }
build=${1:-build/release}
seconds=${2:-600}
scheme=${3:-http}
port=$((20000 + RANDOM % 20000))
work=$(mktemp -d)
trap 'kill $agent $dash 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/data"
"$build/vorlix-dashboard" host add footprint --data "$work/data" >"$work/host.txt"
token=$(awk '/^token:/ {print $2}' "$work/host.txt")
uuid=$(awk '/^uuid:/ {print $2}' "$work/host.txt")
tls=()
agent_tls=()
curl_tls=()
if [ "$scheme" = https ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
  tls=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
  agent_tls=(--ignore-unsafe-cert)
  curl_tls=(-k)
fi
"$build/vorlix-dashboard" serve --listen "127.0.0.1:$port" --data "$work/data" "${tls[@]}" >"$work/dash.out" 2>&1 &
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
(cd "$work" && exec "${private[@]}" "$agent_bin" -e "$scheme://127.0.0.1:$port" -t "$token" \
  --custom-ipv4 192.0.2.1 --custom-ipv6 2001:db8::1 "${agent_tls[@]}" \
  --disable-auto-update -i 1 >"$work/agent.out" 2>&1) &
agent=$!
sleep 2
kill -0 "$agent" 2>/dev/null || { cat "$work/agent.out" >&2; die "the agent ended at start-up"; }

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$agent/status"; }
# Proportional set size and private dirty pages, summed over the mappings.
rollup_kb() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$agent/smaps_rollup"; }
# Reports as the dashboard stored them: its raw history since the start.
base="$scheme://127.0.0.1:$port"
password=$(awk '/^admin password:/ {print $3; exit}' "$work/dash.out")
curl -sf "${curl_tls[@]}" -c "$work/cookies" -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$password\"}" "$base/api/web/login" >/dev/null ||
  { echo "footprint: cannot log in to the dashboard" >&2; cat "$work/dash.out" >&2; exit 1; }
since=$(($(date +%s) * 1000))
# A history without reports yet is a count of 0, not a failure (grep finds
# nothing); a dashboard that does not answer is one.
reports() {
  local history
  history=$(curl -sf "${curl_tls[@]}" -b "$work/cookies" \
    "$base/api/web/hosts/$uuid/history?from=$since&to=$(($(date +%s) * 1000 + 1000))") ||
    die "the dashboard did not answer the history request"
  { grep -o '"time"' <<<"$history" || true; } | wc -l
}

start_ticks=$(cpu_ticks)
start_reports=$(reports)
printf '%8s %10s %10s %18s %10s\n' seconds rss_kib pss_kib private_dirty_kib reports
for ((t = 0; t <= seconds; t += 60)); do
  printf '%8d %10d %10d %18d %10d\n' "$t" "$(rss_kb)" "$(rollup_kb Pss)" \
    "$(rollup_kb Private_Dirty)" "$(($(reports) - start_reports))"
  [ "$t" -lt "$seconds" ] && sleep $((seconds - t < 60 ? seconds - t : 60))
done
kill -0 "$agent" 2>/dev/null || { cat "$work/agent.out" >&2; die "the agent ended during the run"; }
# Where the private dirty memory lies, by mapping (anonymous ones apart
# from the heap: other malloc arenas and thread stacks).
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anonymous]"; sub(".*/", "", name) }
     /^Private_Dirty:/ { kb[name] += $2 }
     END { for (n in kb) if (kb[n] >= 8) printf "%10d kib private dirty  %s\n", kb[n], n }' \
  "/proc/$agent/smaps" | sort -rn
end_ticks=$(cpu_ticks)
sent=$(($(reports) - start_reports))
[ "$sent" -gt 0 ] || { cat "$work/agent.out" >&2; die "the dashboard stored no report in $seconds s"; }
awk -v t=$((end_ticks - start_ticks)) -v hz="$ticks_per_second" -v n="$sent" 'BEGIN {
  printf "cpu: %.3f s over %d reports = %.3f ms per report\n", t / hz, n, 1000 * t / hz / n
}'
