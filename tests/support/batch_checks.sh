# SPDX-License-Identifier: ISC
# Checks shared by the tests that level a list of files in shards on other
# engines (a Slurm array, GNU parallel over ssh). Sourced; each test defines
# fail() first. The shards' logs are expected in OUT/.quietan-logs/.

# make_inputs FOLDER COUNT: COUNT short stereo files of different lengths,
# tones and levels in three subfolders, some loud enough to be leveled.
make_inputs() {
  local folder=$1 count=$2 i
  for ((i = 1; i <= count; i++)); do
    local sub
    sub=$folder/set$((i % 3))
    mkdir -p "$sub"
    sox -n -r 44100 -c 2 -b 16 "$sub/take$(printf %02d "$i").wav" \
      synth "$((1 + i % 3)).$((i % 10))" sine $((220 + 37 * i)) sine $((330 + 11 * i)) gain $((-7 - 2 * (i % 7))) ||
      fail "sox could not make the input files"
  done
}

# shard_inputs LIST K N: the lines of LIST that shard K of N levels (every
# N-th of the byte-sorted list, from the K-th).
shard_inputs() {
  LC_ALL=C sort "$1" | awk -v k="$2" -v n="$3" '(NR - k) % n == 0 && NR >= k'
}

# output_files OUT: the files under OUT, relative, hidden ones (the shards'
# logs, temporary files) left out.
output_files() {
  (cd "$1" && find . -mindepth 1 -name '.*' -prune -o \( -type f -o -type l \) -print | sed 's|^\./||' | LC_ALL=C sort)
}

# check_outputs OUT REF complete|partial [leftovers]: every file in OUT is
# byte for byte REF's (a single run's), no hidden file is left (but for the
# temporary files of a killed run with "leftovers"), and with "complete" OUT
# holds every file of REF and nothing else. Sets outputs_count to the number
# of files OUT holds.
check_outputs() {
  local out=$1 ref=$2 how=$3 leftovers=${4:-} file stray have want
  have=$(output_files "$out")
  want=$(output_files "$ref")
  if [ "$how" = complete ] && [ "$have" != "$want" ]; then
    fail "$out does not hold exactly the single run's files:
--- $out
$have
--- the single run
$want"
  fi
  outputs_count=0
  while IFS= read -r file; do
    [ -n "$file" ] || continue
    [ -f "$ref/$file" ] || fail "$out/$file is no output of the single run"
    cmp -s "$out/$file" "$ref/$file" || fail "$out/$file differs from the single run's"
    outputs_count=$((outputs_count + 1))
  done <<<"$have"
  stray=$(cd "$out" && find . -mindepth 1 -path ./.quietan-logs -prune -o -name '.*' -print)
  [ -z "$stray" ] || [ -n "$leftovers" ] || fail "hidden files left in $out: $stray"
}

# read_logs LOG...: sets entries to "STATUS INPUT" for every line of the
# logs; fails on a line that is not one whole JSON object of a finished file,
# or a log that does not end with a whole line.
read_logs() {
  local log lines parsed
  entries=""
  for log in "$@"; do
    [ -s "$log" ] || continue
    [ -z "$(tail -c 1 "$log")" ] || fail "$log does not end with a whole line"
    lines=$(wc -l <"$log")
    parsed=$(sed -n 's/^{"status": *"\(ok\|failed\|skipped\)", *"input": *"\([^"]*\)", *"output": .*}$/\1 \2/p' "$log")
    [ "$(grep -c . <<<"$parsed")" -eq "$lines" ] || fail "$log has lines that are no whole entry:
$(cat "$log")"
    entries+=$parsed$'\n'
  done
  entries=${entries%$'\n'}
}

# check_shard_logs OUT LIST N: shard K's log names only the inputs of shard
# K, each of those at least once.
check_shard_logs() {
  local out=$1 list=$2 n=$3 k logged want
  for ((k = 1; k <= n; k++)); do
    read_logs "$out/.quietan-logs/shard-$k-of-$n.jsonl"
    logged=$(cut -d' ' -f2- <<<"$entries" | LC_ALL=C sort -u)
    want=$(shard_inputs "$list" "$k" "$n")
    [ "$logged" = "$want" ] || fail "shard $k of $n logged other inputs than its own:
--- logged
$logged
--- its share of the list
$want"
  done
}

# check_each_rendered_once OUT LIST: across every log in OUT, each input of
# LIST is logged "ok" exactly once and nothing "failed".
check_each_rendered_once() {
  local out=$1 list=$2 ok
  read_logs "$out"/.quietan-logs/*.jsonl
  ! grep -q '^failed ' <<<"$entries" || fail "files failed:
$(grep '^failed ' <<<"$entries")"
  ok=$(grep '^ok ' <<<"$entries" | cut -d' ' -f2- | LC_ALL=C sort)
  [ "$ok" = "$(LC_ALL=C sort "$list")" ] || fail "the logs do not say each input of the list was leveled once:
$entries"
}
