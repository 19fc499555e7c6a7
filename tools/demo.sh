#!/usr/bin/env bash
# Builds the plug-in and shows it at work: levels a demo clip with the preset
# "Tuned" through quietan-render, a real LV2 host, and prints the report.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quietan quietan-render quietan-demo-clip

out="$PWD/demo-output"
mkdir -p "$out"
build/tools/quietan-demo-clip "$out/demo-clip.wav"
echo
build/tools/quietan-render --bundle build/lv2/quietan.lv2 --preset Tuned --overwrite \
  --report "$out/demo-clip-report.json" --plot "$out/demo-clip-leveling.png" \
  "$out/demo-clip.wav" "$out/demo-clip-leveled.wav"
echo
echo "In $out:"
echo "  demo-clip.wav           the clip, 30 s of quiet and loud passages"
echo "  demo-clip-leveled.wav   the clip leveled with the preset Tuned"
echo "  demo-clip-leveling.png  input level, output level and gain reduction over time"
echo "  demo-clip-report.json   the report above as JSON"
