#!/usr/bin/env bash
# Installs what the build needs, builds the agent and runs it with its state in ./run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${VEXIL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target VexilMSSQL
export VEXIL_SYSTEM_ROOT=${VEXIL_SYSTEM_ROOT:-$PWD/run}
mkdir -p "$VEXIL_SYSTEM_ROOT"
exec "$build/service/VexilMSSQL" "${@:--v}"
