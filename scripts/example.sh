#!/usr/bin/env bash
# Installs what is missing (cmake, g++), builds the library and the example client in build/ and
# runs the client: a model blob compiled and loaded on the simulated device, executed with
# per-layer statistics, serialised, reloaded from its image and resized.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install_missing.sh
install_missing cmake g++
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target npu_example_client
exec ./build/examples/npu_example_client
