#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Levels the files of a list into an output folder as a Slurm array job:
#
#   sbatch --array=1-N quietan-array.sbatch LIST OUTDIR [quietan-render options ...]
#
# LIST holds one path a line (find ... > LIST writes one); every task reads it
# whole, so it, the inputs and OUTDIR must be on storage every node sees at the
# same path (relative paths are taken from the folder sbatch was run in).
# Task K of the N levels every N-th file of the sorted list from the K-th
# (--shard K/N), into OUTDIR, mirroring the files' folders below the folder
# they all lie in. An output that exists is skipped (--skip-existing): outputs
# appear only once they are whole, so running the same sbatch command again,
# after a task failed, was cancelled or lost its node, levels exactly what is
# missing. Each task appends one JSON line per file (ok, failed or skipped) to
# OUTDIR/.quietan-logs/shard-K-of-N.jsonl, a hidden folder that a later
# `quietan-render -r OUTDIR` passes over.
#
# Options after OUTDIR go to quietan-render as they are (--preset Tuned,
# --ext flac, --hold, ...). Each task levels as many files at once as it has
# processors (sbatch -c C gives -j C; one without -c); a -j of your own wins.
# A task exits as quietan-render does: 1 when a file failed, and the array's
# state in squeue/sacct says which shard to look at.
#
# Environment:
#   QUIETAN_RENDER   the tool (default: quietan-render on PATH)
#   QUIETAN_SHARDS   N, for resubmitting some tasks of an array of N only:
#                    sbatch --array=3,7 --export=ALL,QUIETAN_SHARDS=8 ...
#                    (resubmitting all N is as good: done files are skipped)
#   QUIETAN_LOG_DIR  where the task logs go (default: OUTDIR/.quietan-logs)
#
#SBATCH --job-name=quietan
#SBATCH --ntasks=1
set -euo pipefail

fail() {
  echo "quietan-array: $*" >&2
  exit 2
}

[ $# -ge 2 ] || fail "usage: sbatch --array=1-N quietan-array.sbatch LIST OUTDIR [quietan-render options ...]"
list=$1
out=$2
shift 2
[ "$list" != "-" ] || fail "LIST is a file every task reads: standard input is no list here"
[ -r "$list" ] || fail "cannot read the list $list"

task=${SLURM_ARRAY_TASK_ID:-}
[ -n "$task" ] || fail "not a task of an array job: submit with sbatch --array=1-N"
shards=${QUIETAN_SHARDS:-${SLURM_ARRAY_TASK_COUNT:-}}
[[ "$shards" =~ ^[1-9][0-9]*$ ]] || fail "the number of shards is unknown (QUIETAN_SHARDS='$shards')"
if ((task < 1 || task > shards)); then
  fail "task $task is not one of 1 to $shards: submit --array=1-$shards, or give QUIETAN_SHARDS"
fi

logs=${QUIETAN_LOG_DIR:-$out/.quietan-logs}
mkdir -p "$logs"

exec "${QUIETAN_RENDER:-quietan-render}" --files-from "$list" -o "$out" --skip-existing \
  --shard "$task/$shards" --log "$logs/shard-$task-of-$shards.jsonl" -j "${SLURM_CPUS_PER_TASK:-1}" "$@"
