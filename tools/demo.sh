#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Builds the plug-in and shows it at work: levels a demo clip with the preset
# "Tuned" through quietan-render, a real LV2 host, three ways: live, held,
# and held to a loudness target, each with its figures and a plot.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quietan quietan-render quietan-demo-clip

out="$PWD/demo-output"
mkdir -p "$out"
build/tools/quietan-demo-clip "$out/demo-clip.wav"
render() { # name, what, options...
  local name=$1 what=$2
  shift 2
  echo
  echo "== $what"
  build/tools/quietan-render --bundle build/lv2/quietan.lv2 --preset Tuned --overwrite "$@" \
    --report "$out/$name.json" --plot "$out/$name.png" "$out/demo-clip.wav" "$out/$name.wav"
}
render live "live: the clip as a host plays it"
render held "held: the reduction the loudest passage needs, over the whole clip" --hold
render podcast "held, then to a podcast's -16 LUFS under a -1 dBTP ceiling" --hold --target-lufs -16
echo
echo "In $out:"
echo "  demo-clip.wav   the clip, 30 s of quiet and loud passages"
clipped=$(sed -n 's/^  "clipped_samples": \([0-9]*\),$/\1/p' "$out/live.json")
echo "  live.wav        leveled live: +6 dB until the first loud passage, lowered from then on"
if [ "${clipped:-0}" -gt 0 ]; then
  echo "                  (its first loud attack meets Tuned's +6 dB PreGain before the leveling"
  echo "                  engages, as in a live host: the ${clipped} samples clipped there are the"
  echo "                  warning above, counted in live.json; held.wav, held from the first"
  echo "                  sample, clips none)"
fi
echo "  held.wav        one constant gain over the whole clip"
echo "  podcast.wav     held, then brought towards -16 LUFS"
echo "  *.png           loudness (short-term and momentary) and gain reduction over time"
echo "  *.json          the reports above"
