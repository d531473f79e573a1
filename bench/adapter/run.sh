#!/usr/bin/env bash
# Runs adapter_bench inside a network namespace made for this run and
# removed afterwards, also when the benchmark fails. Needs root.
# Usage: bench/adapter/run.sh [build directory, default build]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
NS="gwbench-$$-$RANDOM"
ip netns add "$NS"
trap 'ip netns del "$NS"' EXIT
timeout 300 ip netns exec "$NS" "$BUILD/bin/adapter_bench" "$NS"
