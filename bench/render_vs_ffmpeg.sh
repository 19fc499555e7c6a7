#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Times quietan-render beside ffmpeg's decode and encode of the same file, in
# one run and interleaved (A B A B ...), and prints the median wall time of
# each and the ratios:
#   - a 10-minute stereo float WAV: the default render, -q (no figures, so
#     no loudness meters), --hold, and `ffmpeg -y -i in.wav -c:a pcm_f32le out.wav`;
#   - a batch of 8 files of 2.5 minutes with -j 8 against -j 1;
#   - delivery on a 60-minute stereo WAV, output on tmpfs (/dev/shm when there
#     is one): `--hold --target-lufs -16 --limit` against ffmpeg's loudnorm
#     (I=-16, TP=-1) in one pass and in two (the second with the first's
#     measurements, linear), over LIMIT_ROUNDS rounds (default 1, no warm-up).
# quietan-render makes each output durable (fsync) before it renames it into
# place; ffmpeg does not. TMPDIR on a tmpfs (/dev/shm) leaves the disk out.
# usage: bench/render_vs_ffmpeg.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
limit_rounds=${LIMIT_ROUNDS:-1}
render=$build/tools/quietan-render
# The limiter of --limit is found in the standard folders, after the build's bundle.
export LV2_PATH=$build/lv2:${LV2_PATH:-$HOME/.lv2:/usr/local/lib/lv2:/usr/lib/lv2}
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

# Delivery: the limited target beside loudnorm, on an hour of speech-like
# audio. The limiter must be installed (x42-plugins).
out=/dev/shm
[ -d "$out" ] && [ -w "$out" ] || out=$work
hour=$work/hour.wav
sox "$work/clip.wav" -b 24 "$hour" repeat 119
loudnorm_two() {
  local measured
  measured=$(ffmpeg -hide_banner -nostats -i "$hour" -af loudnorm=I=-16:TP=-1:LRA=11:print_format=json -f null - 2>&1 |
    awk '/^\{/,/^\}/')
  local i tp lra thresh offset
  i=$(sed -n 's/.*"input_i" : "\(.*\)".*/\1/p' <<<"$measured")
  tp=$(sed -n 's/.*"input_tp" : "\(.*\)".*/\1/p' <<<"$measured")
  lra=$(sed -n 's/.*"input_lra" : "\(.*\)".*/\1/p' <<<"$measured")
  thresh=$(sed -n 's/.*"input_thresh" : "\(.*\)".*/\1/p' <<<"$measured")
  offset=$(sed -n 's/.*"target_offset" : "\(.*\)".*/\1/p' <<<"$measured")
  ffmpeg -loglevel error -y -i "$hour" -af "loudnorm=I=-16:TP=-1:LRA=11:measured_I=$i:measured_TP=$tp:measured_LRA=$lra:measured_thresh=$thresh:offset=$offset:linear=true" \
    -ar 48000 "$out/quietan-bench-two.wav"
}
declare -A limited
for ((round = 1; round <= limit_rounds; round++)); do
  limited[one]+="$(seconds ffmpeg -loglevel error -y -i "$hour" -af loudnorm=I=-16:TP=-1 -ar 48000 "$out/quietan-bench-one.wav") "
  limited[two]+="$(seconds loudnorm_two) "
  limited[ours]+="$(seconds "$render" -y --hold --target-lufs -16 --limit "$hour" "$out/quietan-bench-limited.wav") "
done
rm -f "$out"/quietan-bench-*.wav
lm() { tr ' ' '\n' <<<"${limited[$1]}" | grep . | median; }
one_s=$(lm one) two_s=$(lm two) ours_s=$(lm ours)
echo "delivery, a 60-minute stereo WAV, output on $out, median of $limit_rounds:"
printf '  %-44s %7.3f s\n' "ffmpeg loudnorm, one pass" "$one_s" \
  "ffmpeg loudnorm, two passes (linear)" "$two_s" \
  "quietan-render --hold --target-lufs -16 --limit" "$ours_s"
echo "ratios:"
printf '  %-44s %6.2f\n' "loudnorm one pass / --limit (speed-up)" "$(ratio "$one_s" "$ours_s")" \
  "loudnorm two passes / --limit (speed-up)" "$(ratio "$two_s" "$ours_s")"
