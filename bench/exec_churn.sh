#!/usr/bin/env bash
# Runs 1,000 command tasks through the agent program against the in-process
# dashboard core on 127.0.0.1 and prints the agent's descriptor count, thread
# count, children and RSS before and after, plus the task rate.
#   bench/exec_churn.sh [BUILD_DIR] [exec_churn flags...]
# BUILD_DIR defaults to build/release; flags such as --tasks 5000,
# --concurrency 100 or --bytes 1048576 (output per command) are passed on.
set -euo pipefail
build=$(realpath "${1:-build/release}")
shift || true
ninja -C "$build" exec_churn vorlix_agent_cli >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"  # the agent's working directory, and so its commands'
"$build/bench/exec_churn" --agent "$build/vorlix-agent" --tasks 1000 "$@"
