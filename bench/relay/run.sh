#!/usr/bin/env bash
# Builds the relay benchmark in an optimised build of its own and runs it once.
# Usage: bench/relay/run.sh [--scale F] [--only abcd]
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v socat >/dev/null || { echo "socat is needed (apt-get install socat)" >&2; exit 1; }
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHARBRIX_SANITIZE= -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-2}" --target relay_bench >/dev/null
exec build-bench/bench/relay/relay_bench "$@"
