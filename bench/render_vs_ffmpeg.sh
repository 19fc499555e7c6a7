#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Times quietan-render beside ffmpeg's decode and encode of the same file, in
# one run and interleaved (A B A B ...), and prints the median wall and
# processor time of each and the ratios:
#   - a 60-minute 48 kHz stereo float WAV, output on tmpfs (/dev/shm when
#     there is one): the default render, -q (no figures, so no loudness
#     meters), --hold, --hold --target-lufs -16, and
#     `ffmpeg -y -i in.wav -c:a pcm_f32le out.wav`; --analyze beside
#     `ffmpeg -i in.wav -af ebur128=peak=true -f null -`;
#   - a -q batch of 16 files of 2.5 minutes with -j on every processor
#     against -j 1 (the processors as nproc counts them, printed beside);
#   - delivery on a 60-minute stereo WAV: `--hold --target-lufs -16 --limit`
#     against ffmpeg's loudnorm (I=-16, TP=-1) in one pass and in two (the
#     second with the first's measurements, linear), over LIMIT_ROUNDS rounds
#     (default 1, no warm-up; LIMIT_ROUNDS=0 leaves it out).
# quietan-render makes each output durable (fsync) before it renames it into
# place; ffmpeg does not: on a tmpfs that costs nothing.
# usage: bench/render_vs_ffmpeg.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
limit_rounds=${LIMIT_ROUNDS:-1}
render=$build/tools/quietan-render
cores=$(nproc)
# The limiter of --limit is found in the standard folders, after the build's bundle.
export LV2_PATH=$build/lv2:${LV2_PATH:-$HOME/.lv2:/usr/local/lib/lv2:/usr/lib/lv2}
for tool in ffmpeg sox /usr/bin/time; do
  command -v $tool >/dev/null || { echo "render_vs_ffmpeg: needs $tool" >&2; exit 1; }
done

out=/dev/shm
[ -d "$out" ] && [ -w "$out" ] || out=${TMPDIR:-/tmp}
work=$(mktemp -d "$out/quietan-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/tools/quietan-demo-clip" "$work/clip.wav" 48000
# 120 times the 30-second clip of quiet and loud passages, as float.
sox "$work/clip.wav" -e floating-point -b 32 "$work/long.wav" repeat 119
mkdir "$work/batch" "$work/out"
for i in $(seq 1 16); do
  sox "$work/clip.wav" -e floating-point -b 32 "$work/batch/part$i.wav" repeat 4
done

# "wall processor" seconds of one command, its output thrown away. Each
# starts with nothing left to write back from the one before.
seconds() {
  sync
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null 2>&1 ||
    { echo "render_vs_ffmpeg: failed: $*" >&2; exit 1; }
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

declare -A wall cpu
names=(ffmpeg render quiet hold target analyze ebur128 serial parallel)
long=$work/long.wav
for ((round = 0; round <= rounds; round++)); do
  # Round 0 warms the caches and is not counted.
  # Every command writes a new file: freeing the one before is not its cost.
  t_ffmpeg=$(seconds ffmpeg -loglevel error -y -i "$long" -c:a pcm_f32le "$work/new.wav")
  rm -f "$work/new.wav"
  t_render=$(seconds "$render" "$long" "$work/new.wav")
  rm -f "$work/new.wav"
  t_quiet=$(seconds "$render" -q "$long" "$work/new.wav")
  rm -f "$work/new.wav"
  t_hold=$(seconds "$render" --hold "$long" "$work/new.wav")
  rm -f "$work/new.wav"
  t_target=$(seconds "$render" --hold --target-lufs -16 "$long" "$work/new.wav")
  rm -f "$work/new.wav"
  t_analyze=$(seconds "$render" --analyze "$long")
  t_ebur128=$(seconds ffmpeg -nostats -i "$long" -af ebur128=peak=true -f null -)
  t_serial=$(seconds "$render" -q -j 1 -o "$work/out" "$work"/batch/*.wav)
  rm -f "$work"/out/*
  t_parallel=$(seconds "$render" -q -j "$cores" -o "$work/out" "$work"/batch/*.wav)
  rm -f "$work"/out/*
  if ((round > 0)); then
    for name in "${names[@]}"; do
      var=t_$name
      read -r w c <<<"${!var}"
      wall[$name]+="$w "
      cpu[$name]+="$c "
    done
  fi
done
rm -rf "$work/out" "$work/batch"

mw() { median <<<"${wall[$1]}"; }
mc() { median <<<"${cpu[$1]}"; }
echo "median seconds over $rounds interleaved rounds ($cores processors), a 60-minute stereo float WAV, output on $out:"
printf '  %-44s %8s %10s\n' "" "wall" "processor"
for row in "ffmpeg:ffmpeg -i in.wav -c:a pcm_f32le out.wav" "render:quietan-render in.wav out.wav" \
  "quiet:quietan-render -q" "hold:quietan-render --hold" "target:quietan-render --hold --target-lufs -16" \
  "analyze:quietan-render --analyze in.wav" "ebur128:ffmpeg -i in.wav -af ebur128=peak=true -f null -" \
  "serial:16 files of 2.5 min, -q -j 1" "parallel:16 files of 2.5 min, -q -j $cores"; do
  printf '  %-44s %8.3f %10.3f\n' "${row#*:}" "$(mw "${row%%:*}")" "$(mc "${row%%:*}")"
done
echo "ratios to ffmpeg (wall, processor):"
for row in "render:default render" "quiet:-q" "hold:--hold" "target:--hold --target-lufs -16"; do
  printf '  %-44s %6s %6s\n' "${row#*:}" "$(ratio "$(mw "${row%%:*}")" "$(mw ffmpeg)")" \
    "$(ratio "$(mc "${row%%:*}")" "$(mc ffmpeg)")"
done
printf '  %-44s %6s %6s\n' "--analyze / ffmpeg ebur128=peak=true" "$(ratio "$(mw analyze)" "$(mw ebur128)")" \
  "$(ratio "$(mc analyze)" "$(mc ebur128)")"
printf '  %-44s %6s\n' "batch: -j 1 / -j $cores (speed-up)" "$(ratio "$(mw serial)" "$(mw parallel)")"
((limit_rounds > 0)) || exit 0

# Delivery: the limited target beside loudnorm, on an hour of speech-like
# audio. The limiter must be installed (x42-plugins).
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
seconds1() { # wall seconds of a command or a shell function (which GNU time cannot run)
  local start end
  sync
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "render_vs_ffmpeg: failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}
declare -A limited
for ((round = 1; round <= limit_rounds; round++)); do
  limited[one]+="$(seconds1 ffmpeg -loglevel error -y -i "$hour" -af loudnorm=I=-16:TP=-1 -ar 48000 "$out/quietan-bench-one.wav") "
  limited[two]+="$(seconds1 loudnorm_two) "
  limited[ours]+="$(seconds1 "$render" -y --hold --target-lufs -16 --limit "$hour" "$out/quietan-bench-limited.wav") "
done
rm -f "$out"/quietan-bench-*.wav
lm() { median <<<"${limited[$1]}"; }
one_s=$(lm one) two_s=$(lm two) ours_s=$(lm ours)
echo "delivery, a 60-minute stereo WAV, output on $out, median of $limit_rounds:"
printf '  %-44s %7.3f s\n' "ffmpeg loudnorm, one pass" "$one_s" \
  "ffmpeg loudnorm, two passes (linear)" "$two_s" \
  "quietan-render --hold --target-lufs -16 --limit" "$ours_s"
echo "ratios:"
printf '  %-44s %6.2f\n' "loudnorm one pass / --limit (speed-up)" "$(ratio "$one_s" "$ours_s")" \
  "loudnorm two passes / --limit (speed-up)" "$(ratio "$two_s" "$ours_s")"
