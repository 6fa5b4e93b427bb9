#!/usr/bin/env bash
# An hour (or MINUTES) of the agent program reporting every second while the
# in-process dashboard core keeps commands, pings, file operations and
# terminals going; prints the agent's RSS, descriptors and threads every minute.
#   bench/soak.sh [BUILD_DIR] [MINUTES]     (defaults: build/release 60)
set -euo pipefail
build=$(realpath "${1:-build/release}")
minutes=${2:-60}
ninja -C "$build" soak vorlix_agent_cli >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"  # the agent's working directory, and the file operations' playground
"$build/bench/soak" --agent "$build/vorlix-agent" --minutes "$minutes"
