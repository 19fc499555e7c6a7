#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The shipped Slurm array script outside Slurm, with the variables Slurm
# sets: what it refuses (exit 2 and why, before the tool runs), and the
# command it hands the tool, which a stand-in records. The array on a real
# Slurm is tests/slurm_array.sh; this runs wherever bash does.
set -u
source_dir=$(cd "$1" && pwd)
script=$source_dir/share/slurm/quietan-array.sbatch
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cd "$work" || fail "no work folder"
printf 'in/a.wav\nin/b.wav\n' >list.txt
cat >stand-in <<'STUB'
#!/usr/bin/env bash
printf '%s\n' "$@" >"$(dirname "$0")/called"
STUB
chmod +x stand-in
export QUIETAN_RENDER=$work/stand-in

# run ENV... -- ARGS...: the script with only these Slurm variables.
run() {
  local vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  rm -f called
  env -u SLURM_ARRAY_TASK_ID -u SLURM_ARRAY_TASK_COUNT -u SLURM_CPUS_PER_TASK -u QUIETAN_SHARDS -u QUIETAN_LOG_DIR \
    "${vars[@]}" bash "$script" "$@" 2>&1
}

# Refused: variables | arguments | what the message says
while IFS='|' read -r vars args says; do
  [ -n "$vars$args" ] || continue
  says=${says# }
  # shellcheck disable=SC2086
  out=$(run $vars -- $args)
  status=$?
  [ "$status" -eq 2 ] || fail "'$vars $args' exits $status, not 2: $out"
  [[ $out == *"$says"* ]] || fail "'$vars $args' says '$out', not '$says'"
  [ ! -e called ] || fail "'$vars $args' ran the tool"
done <<'CASES'
SLURM_ARRAY_TASK_ID=1 SLURM_ARRAY_TASK_COUNT=2 | list.txt | usage: sbatch --array=1-N
SLURM_ARRAY_TASK_ID=1 SLURM_ARRAY_TASK_COUNT=2 | - out | standard input is no list
SLURM_ARRAY_TASK_ID=1 SLURM_ARRAY_TASK_COUNT=2 | missing.txt out | cannot read the list missing.txt
SLURM_ARRAY_TASK_COUNT=2 | list.txt out | not a task of an array job
SLURM_ARRAY_TASK_ID=1 | list.txt out | the number of shards is unknown
SLURM_ARRAY_TASK_ID=1 QUIETAN_SHARDS=two | list.txt out | the number of shards is unknown
SLURM_ARRAY_TASK_ID=0 SLURM_ARRAY_TASK_COUNT=4 | list.txt out | task 0 is not one of 1 to 4
SLURM_ARRAY_TASK_ID=7 SLURM_ARRAY_TASK_COUNT=2 | list.txt out | task 7 is not one of 1 to 2
CASES

# Handed on: variables | arguments | the tool's arguments, space-separated
while IFS='|' read -r vars args expected; do
  [ -n "$vars$args" ] || continue
  expected=${expected# }
  # shellcheck disable=SC2086
  out=$(run $vars -- $args) || fail "'$vars $args' failed: $out"
  [ -e called ] || fail "'$vars $args' did not run the tool"
  got=$(tr '\n' ' ' <called)
  [ "$got" = "$expected " ] || fail "'$vars $args' runs the tool with
  $got
not
  $expected"
done <<'CASES'
SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_COUNT=3 | list.txt out | --files-from list.txt -o out --skip-existing --shard 2/3 --log out/.quietan-logs/shard-2-of-3.jsonl -j 1
SLURM_ARRAY_TASK_ID=3 SLURM_ARRAY_TASK_COUNT=3 SLURM_CPUS_PER_TASK=4 | list.txt out --preset Tuned --ext flac | --files-from list.txt -o out --skip-existing --shard 3/3 --log out/.quietan-logs/shard-3-of-3.jsonl -j 4 --preset Tuned --ext flac
SLURM_ARRAY_TASK_ID=7 SLURM_ARRAY_TASK_COUNT=2 QUIETAN_SHARDS=8 | list.txt out -j 2 | --files-from list.txt -o out --skip-existing --shard 7/8 --log out/.quietan-logs/shard-7-of-8.jsonl -j 1 -j 2
SLURM_ARRAY_TASK_ID=1 SLURM_ARRAY_TASK_COUNT=1 QUIETAN_LOG_DIR=logs | list.txt out | --files-from list.txt -o out --skip-existing --shard 1/1 --log logs/shard-1-of-1.jsonl -j 1
CASES
[ -d out/.quietan-logs ] && [ -d logs ] || fail "the script does not make the folders of its logs"
echo "the Slurm script refuses what it must and hands the tool its shard"
