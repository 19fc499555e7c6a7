#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Times quietan-render beside ffmpeg's decode and encode of the same file, in
# one run and interleaved (A B A B ...), and prints the median wall time of
# each and the ratios:
#   - a 10-minute stereo float WAV: the default render, -q (no figures, so
#     no loudness meters), --hold, and `ffmpeg -y -i in.wav -c:a pcm_f32le out.wav`;
#   - a batch of 8 files of 2.5 minutes with -j 8 against -j 1.
# quietan-render makes each output durable (fsync) before it renames it into
# place; ffmpeg does not. TMPDIR on a tmpfs (/dev/shm) leaves the disk out.
# usage: bench/render_vs_ffmpeg.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
render=$build/tools/quietan-render
export LV2_PATH=$build/lv2
for tool in ffmpeg sox; do
  command -v $tool >/dev/null || { echo "render_vs_ffmpeg: needs $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quietan-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/tools/quietan-demo-clip" "$work/clip.wav" 48000
# Twenty times the 30-second clip of quiet and loud passages, as float.
sox "$work/clip.wav" -e floating-point -b 32 "$work/long.wav" repeat 19
mkdir "$work/batch" "$work/out"
for i in 1 2 3 4 5 6 7 8; do
  sox "$work/clip.wav" -e floating-point -b 32 "$work/batch/part$i.wav" repeat 4
done

# Wall seconds of one command, its output thrown away. Each starts with
# nothing left to write back from the one before: ffmpeg leaves its output
# in the page cache, and the disk would write it out during the next command.
seconds() {
  local start end
  sync
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "render_vs_ffmpeg: failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

declare -A times
names=(ffmpeg render quiet hold serial parallel)
for ((round = 0; round <= rounds; round++)); do
  # Round 0 warms the caches and is not counted.
  t_ffmpeg=$(seconds ffmpeg -loglevel error -y -i "$work/long.wav" -c:a pcm_f32le "$work/ffmpeg.wav")
  t_render=$(seconds "$render" -y "$work/long.wav" "$work/leveled.wav")
  t_quiet=$(seconds "$render" -q -y "$work/long.wav" "$work/leveled.wav")
  t_hold=$(seconds "$render" -y --hold "$work/long.wav" "$work/held.wav")
  t_serial=$(seconds "$render" -y -j 1 -o "$work/out" "$work"/batch/*.wav)
  t_parallel=$(seconds "$render" -y -j 8 -o "$work/out" "$work"/batch/*.wav)
  if ((round > 0)); then
    for name in "${names[@]}"; do
      var=t_$name
      times[$name]+="${!var} "
    done
  fi
done

m() { tr ' ' '\n' <<<"${times[$1]}" | grep . | median; }
ffmpeg_s=$(m ffmpeg) render_s=$(m render) quiet_s=$(m quiet) hold_s=$(m hold) serial_s=$(m serial) parallel_s=$(m parallel)
echo "median wall seconds over $rounds interleaved rounds ($(nproc) processors):"
printf '  %-44s %6.3f s\n' "ffmpeg -i in.wav -c:a pcm_f32le out.wav" "$ffmpeg_s" \
  "quietan-render in.wav out.wav" "$render_s" \
  "quietan-render -q in.wav out.wav" "$quiet_s" \
  "quietan-render --hold in.wav out.wav" "$hold_s" \
  "8 files, -j 1" "$serial_s" \
  "8 files, -j 8" "$parallel_s"
echo "ratios:"
printf '  %-44s %6.2f\n' "render / ffmpeg" "$(ratio "$render_s" "$ffmpeg_s")" \
  "-q / ffmpeg" "$(ratio "$quiet_s" "$ffmpeg_s")" \
  "--hold / ffmpeg" "$(ratio "$hold_s" "$ffmpeg_s")" \
  "batch: -j 1 / -j 8 (speed-up)" "$(ratio "$serial_s" "$parallel_s")"
