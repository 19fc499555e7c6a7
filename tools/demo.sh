#!/usr/bin/env bash
# Builds the plug-in and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo
echo "Bundle: $PWD/build/lv2/quietan.lv2"
ls -l build/lv2/quietan.lv2
