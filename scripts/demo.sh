#!/usr/bin/env bash
# Builds the release configuration and runs the program's main job on a
# private root (no internet needed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tessarine-update
export TESSARINE_UPDATE_ROOT="${TESSARINE_UPDATE_ROOT:-$PWD/build/demo-root}"
mkdir -p "$TESSARINE_UPDATE_ROOT"
./build/release/src/tessarine-update -version
./build/release/src/tessarine-update -h || true
