#!/usr/bin/env bash
# Builds the plug-in bundle and shows it at work in a real host: jalv under a
# JACK server of its own (dummy driver) lists the controls and presets, loads
# the preset "Tuned" and changes a control.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo
echo "Bundle: $PWD/build/lv2/quietan.lv2"
ls -l build/lv2/quietan.lv2
echo
tests/validate_bundle.sh build/lv2/quietan.lv2 tests/fixtures/extra-vocabulary.ttl 2>&1 | grep -v '^Skipping'
echo
QUIETAN_SHOW_JALV=1 tests/jalv_host.sh "$PWD/build/lv2"
