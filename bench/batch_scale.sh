#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Batches at scale, each part interleaved (A B A B ...) in one run, with the
# median of each and the ratios:
#   startup  1,000 one-second stereo files with -j on every processor, with
#            -q (no figures) and with the figures, against
#            `parallel -j <processors> sox IN OUT gain -1` on the same files;
#   jobs     16 files of 2.5 minutes, output on tmpfs: -j 8 against -j 1,
#            with -q and with the figures;
#   memory   peak resident memory (GNU time) of a --files-from list of
#            150,000 files whose outputs all exist but five (--skip-existing),
#            against a list of 1,500 of the same kind: what a path costs.
# The processors are what nproc says: `taskset -c 0-3 bench/batch_scale.sh`
# benches on four. Files go to BENCH_DIR (default /dev/shm, a tmpfs), so the
# disk is left out: quietan-render syncs every output, sox does not.
# usage: bench/batch_scale.sh [BUILD_DIR] [ROUNDS] [startup] [jobs] [memory]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
shift $(($# < 2 ? $# : 2))
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(startup jobs memory)
render=$build/tools/quietan-render
bundle=$build/lv2/quietan.lv2
cores=$(nproc)
for tool in sox parallel /usr/bin/time; do
  command -v $tool >/dev/null || { echo "batch_scale: needs $tool (tools/install-deps.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-/dev/shm}/quietan-batch.XXXXXX")
trap 'rm -rf "$work"' EXIT

seconds() { # wall seconds of one command, its output thrown away
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "batch_scale: failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# interleave NAME... : runs bench_NAME for each name in turn, round after
# round (round 0 warms the caches and is not counted); sets median_NAME.
# bench_clean runs before each, untimed: every command writes new files, and
# freeing the ones before is not its cost.
bench_clean() { :; }
interleave() {
  local round name t
  declare -A times=()
  for ((round = 0; round <= rounds; round++)); do
    for name in "$@"; do
      bench_clean
      t=$(seconds "bench_$name")
      ((round > 0)) && times[$name]+="$t "
    done
  done
  for name in "$@"; do
    printf -v "median_$name" '%s' "$(median <<<"${times[$name]}")"
  done
}

startup() {
  local in=$work/startup/in i
  mkdir -p "$in" "$work/startup/render" "$work/startup/sox"
  sox -n -r 44100 -c 2 -b 16 "$work/one.wav" synth 1 sine 220 sine 330 gain -6
  for ((i = 0; i < 1000; i++)); do
    sox "$work/one.wav" "$in/file$(printf %04d $i).wav" gain -$((i % 12))
  done
  find "$in" -name '*.wav' | sort >"$work/startup/list.txt"
  bench_quiet() { "$render" --bundle "$bundle" -q -y -j "$cores" --files-from "$work/startup/list.txt" -o "$work/startup/render"; }
  bench_figures() { "$render" --bundle "$bundle" -y -j "$cores" --files-from "$work/startup/list.txt" -o "$work/startup/render"; }
  bench_sox() { parallel -j "$cores" sox {} "$work/startup/sox/{/}" gain -1 :::: "$work/startup/list.txt"; }
  bench_clean() { rm -f "$work/startup/render"/* "$work/startup/sox"/*; }
  interleave quiet figures sox
  bench_clean() { :; }
  echo "1,000 one-second files, $cores processors, median wall seconds over $rounds interleaved rounds:"
  printf '  %-52s %7.3f s\n' "parallel -j $cores sox IN OUT gain -1" "$median_sox" \
    "quietan-render -q -j $cores --files-from LIST -o DIR" "$median_quiet" \
    "quietan-render -j $cores --files-from LIST -o DIR" "$median_figures"
  printf '  %-52s %7s\n' "-q / sox" "$(ratio "$median_quiet" "$median_sox")" \
    "with figures / sox" "$(ratio "$median_figures" "$median_sox")"
}

jobs() {
  local in=$work/jobs/in i
  mkdir -p "$in" "$work/jobs/out"
  for ((i = 1; i <= 16; i++)); do
    sox -n -r 44100 -c 2 -b 16 "$in/part$i.wav" synth 150 sine $((200 + 20 * i)) sine $((310 + 7 * i)) \
      tremolo 0.$i 60 gain -$((4 + i % 9))
  done
  bench_serial_quiet() { "$render" --bundle "$bundle" -q -y -j 1 -o "$work/jobs/out" "$in"/*.wav; }
  bench_parallel_quiet() { "$render" --bundle "$bundle" -q -y -j 8 -o "$work/jobs/out" "$in"/*.wav; }
  bench_serial() { "$render" --bundle "$bundle" -y -j 1 -o "$work/jobs/out" "$in"/*.wav; }
  bench_parallel() { "$render" --bundle "$bundle" -y -j 8 -o "$work/jobs/out" "$in"/*.wav; }
  bench_clean() { rm -f "$work/jobs/out"/*; }
  interleave serial_quiet parallel_quiet serial parallel
  bench_clean() { :; }
  echo "16 files of 2.5 minutes to tmpfs, $cores processors, median wall seconds over $rounds interleaved rounds:"
  printf '  %-30s %7.3f s\n' "-q -j 1" "$median_serial_quiet" "-q -j 8" "$median_parallel_quiet" \
    "-j 1" "$median_serial" "-j 8" "$median_parallel"
  printf '  %-30s %7s\n' "-q: -j 1 / -j 8 (speed-up)" "$(ratio "$median_serial_quiet" "$median_parallel_quiet")" \
    "figures: -j 1 / -j 8" "$(ratio "$median_serial" "$median_parallel")"
}

# peak_kib COUNT: the peak resident KiB of a --skip-existing run over a list
# of COUNT files in folders of 1,000, all but five of whose outputs exist
# (hard links to one file: a path costs an entry, not its audio).
peak_kib() {
  local count=$1 dir=$work/memory/$1 kib leveled
  local link='BEGIN { $source = shift } chomp; link($source, $_) or die "$_: $!\n"'
  mkdir -p "$dir"
  seq 0 $(((count - 1) / 1000)) | awk -v d="$dir" '{ printf "%s/in/shelf%03d\n%s/out/shelf%03d\n", d, $1, d, $1 }' |
    xargs mkdir -p
  seq 0 $((count - 1)) | awk -v d="$dir" '{ printf "%s/in/shelf%03d/recording-%06d.wav\n", d, int($1 / 1000), $1 }' \
    >"$dir/list.txt"
  # Hard links: perl makes 150,000 of them in a second, ln one a process.
  perl -ne "$link" "$work/one.wav" <"$dir/list.txt"
  sed 's|/in/\(.*\)\.wav$|/out/\1-leveled.wav|' "$dir/list.txt" | tail -n +6 | perl -ne "$link" "$work/one-leveled.wav"
  touch "$dir/stamp"
  /usr/bin/time -f '%M' -o "$dir/time.txt" "$render" --bundle "$bundle" -q -n -j 1 --files-from "$dir/list.txt" \
    -o "$dir/out" || { echo "batch_scale: the run over $count files failed" >&2; exit 1; }
  kib=$(tail -1 "$dir/time.txt")
  leveled=$(find "$dir/out" -newer "$dir/stamp" -name '*-leveled.wav' | wc -l)
  [ "$leveled" -eq 5 ] || { echo "batch_scale: $leveled files leveled, not 5" >&2; exit 1; }
  echo "$kib $(wc -c <"$dir/list.txt")"
  rm -rf "$dir"
}

memory() {
  [ -f "$work/one.wav" ] || sox -n -r 44100 -c 2 -b 16 "$work/one.wav" synth 1 sine 220 sine 330 gain -6
  "$render" --bundle "$bundle" -q -y "$work/one.wav" "$work/one-leveled.wav"
  local small large small_bytes large_bytes
  read -r small small_bytes <<<"$(peak_kib 1500)"
  read -r large large_bytes <<<"$(peak_kib 150000)"
  echo "peak resident memory of a --skip-existing run, five files leveled (-j 1):"
  printf '  %-30s %8s KiB  (list: %s bytes)\n' "1,500 files" "$small" "$small_bytes" \
    "150,000 files" "$large" "$large_bytes"
  awk -v s="$small" -v l="$large" -v sb="$small_bytes" -v lb="$large_bytes" 'BEGIN {
    per = (l - s) * 1024 / 148500; path = (lb - sb) / 148500
    printf "  %-30s %8.2f\n  %-30s %8.0f bytes (a path is %.0f bytes)\n", "ratio", l / s, "each further file", per, path }'
}

for part in "${parts[@]}"; do
  case "$part" in
    startup | jobs | memory) "$part" ;;
    *) echo "batch_scale: no part '$part' (startup, jobs, memory)" >&2; exit 2 ;;
  esac
done
