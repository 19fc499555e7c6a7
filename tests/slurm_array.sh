#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Levels a list of files with the shipped Slurm array script on a one-node
# Slurm of this test's own: munge with a key of its own, slurmctld and slurmd
# from a minimal configuration, everything (state, spool, sockets, logs) in
# one temporary folder, in a network namespace of its own where nothing but
# loopback exists (slurmctld listens on every address it has), under a host
# name of its own that a hosts file of its own resolves. Checks:
#   1. an array of 4 levels every file once, each task its own share, the
#      outputs byte for byte a single run's, the logs beside them hidden;
#   2. an array stopped part way (task 1 released alone and, once it has
#      finished a file, cancelled, or killed with SIGKILL) leaves only whole
#      outputs and whole log lines; the same sbatch command again completes
#      the set, leveling only what was missing, and leaves no temporary file.
# Exits 77 (skipped) with the reason when Slurm cannot run here.
set -u
[ -n "${QUIETAN_TEST_TRACE:-}" ] && set -x
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
script=$source_dir/share/slurm/quietan-array.sbatch

skip() {
  echo "SKIP: $*"
  exit 77
}

# The daemons live in sbin, which an ordinary user's PATH may leave out.
export PATH=$PATH:/usr/sbin:/sbin
for tool in munged slurmctld slurmd sbatch sinfo squeue scancel scontrol unshare ip setpriv hostname mount getent sox; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (tools/install-deps.sh installs it)"
done

# Into a network namespace of its own: no port to share with anything else
# on the machine, and none reachable from outside. And a host name and a
# mount namespace of its own: slurmd and scontrol look the node up by the
# host name, which the machine's /etc/hosts may not hold.
if [ -z "${QUIETAN_SLURM_NAMESPACE:-}" ]; then
  namespace=(unshare --net --uts --mount)
  [ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
  why=$("${namespace[@]}" true 2>&1) || skip "no namespaces of its own for Slurm (${namespace[*]}: $why)"
  QUIETAN_SLURM_NAMESPACE=1 exec "${namespace[@]}" "$0" "$@"
fi
ip link set lo up || skip "cannot bring up loopback in the namespace"
# Slurm resolves addresses with AI_ADDRCONFIG, which finds none while
# 127.0.0.1 is the only IPv4 address: a second loopback address counts.
ip addr add 127.0.0.2/8 dev lo || skip "cannot add a loopback address in the namespace"

# Short: slurmd's sockets live in the spool and their names have a limit.
base=${TMPDIR:-/tmp}
[ ${#base} -le 40 ] || base=/tmp
work=$(mktemp -d "$base/quietan-slurm.XXXXXX")
S=$work/slurm
mkdir -m 700 "$S" "$S/state" "$S/spool"
pids=()

stop_daemons() {
  local pid i
  [ -f "$S/slurm.conf" ] && scancel --quiet --user="$(id -un)" 2>/dev/null
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pids=()
}
cleanup() {
  stop_daemons
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 129" HUP; trap "exit 130" INT; trap "exit 143" TERM # ctest's timeout: clean up all the same

node=quietan-node
hostname "$node" || skip "cannot name the host in its namespace"
printf '127.0.0.1 localhost %s\n::1 localhost\n' "$node" >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts || skip "cannot put a hosts file of its own over /etc/hosts"
getent hosts "$node" >/dev/null || skip "the host name $node does not resolve from the hosts file"

show_logs() {
  local f
  for f in "$S"/*.out "$S"/*.log "$work"/run/slurm-*.out; do
    [ -f "$f" ] && { echo "--- $f"; tail -15 "$f"; }
  done
}
fail() {
  echo "FAIL: $*"
  show_logs
  exit 1
}
# shellcheck source=support/batch_checks.sh
. "$source_dir/tests/support/batch_checks.sh"

# A daemon in the foreground, ended with the test even if the test is killed;
# what it prints goes to $S/NAME.out.
daemon() {
  local name=$1
  shift
  setpriv --pdeathsig TERM "$@" >"$S/$name.out" 2>&1 &
  pids+=($!)
}

dd if=/dev/urandom of="$S/munge.key" bs=1024 count=1 status=none
chmod 600 "$S/munge.key"
daemon munged munged --foreground --force --key-file="$S/munge.key" --socket="$S/munge.sock" --pid-file="$S/munged.pid" \
  --log-file="$S/munged.log" --seed-file="$S/munged.seed"
for _ in $(seq 1 50); do [ -S "$S/munge.sock" ] && break; sleep 0.1; done
[ -S "$S/munge.sock" ] || { show_logs; skip "munged did not start"; }

cpus=$(nproc)
((cpus > 4)) && cpus=4
cat >"$S/slurm.conf" <<CONF
ClusterName=quietan-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=16817
SlurmdPort=16818
SlurmUser=$(id -un)
AuthType=auth/munge
AuthInfo=socket=$S/munge.sock
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
StateSaveLocation=$S/state
SlurmdSpoolDir=$S/spool
SlurmctldPidFile=$S/slurmctld.pid
SlurmdPidFile=$S/slurmd.pid
SlurmctldLogFile=$S/slurmctld.log
SlurmdLogFile=$S/slurmd.log
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$S/slurm.conf
daemon slurmctld slurmctld -D -c
daemon slurmd slurmd -D -N "$node"
state=""
alive() { local pid; for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || return 1; done; }
until [ "$state" = idle ] || ((SECONDS > 30)) || ! alive; do
  sleep 0.2
  state=$(timeout 5 sinfo -h -o %T 2>/dev/null)
done
[ "$state" = idle ] || { show_logs; skip "Slurm did not start (the node is '${state:-unknown}'; the daemons' last lines above)"; }

# Thirteen files, listed in no order (each task sorts the list itself).
mkdir "$work/run"
cd "$work/run" || fail "no work folder"
make_inputs in 13
# Task 1 of 4 levels set0/take03 first, then this one: long enough that a
# cancel after its first file most likely stops it mid-file.
sox -n -r 44100 -c 2 -b 16 in/set1/take01.wav synth 150 sine 300 sine 450 gain -9 || fail "sox failed"
find in -type f | LC_ALL=C sort -r >list.txt
options=(--bundle "$build/lv2/quietan.lv2" --preset Tuned --ext flac)
export QUIETAN_RENDER=$build/tools/quietan-render
"$QUIETAN_RENDER" -q --files-from list.txt -o ref "${options[@]}" || fail "the single run failed"

submit() { # sbatch, bounded in time and ended with the test
  setpriv --pdeathsig TERM timeout 120 sbatch --quiet --output='slurm-%A_%a.out' "$@"
}

echo "== an array of 4 tasks"
submit --wait --array=1-4 "$script" list.txt out1 "${options[@]}" || fail "the array job failed"
check_outputs out1 ref complete
check_shard_logs out1 list.txt 4
check_each_rendered_once out1 list.txt
echo "13 files leveled once each, as the single run levels them"

# Task 1 stopped part way, by a cancel (Slurm's SIGTERM: the tool removes its
# temporary file) or by SIGKILL to it (its temporary file stays until the run
# submitted again removes it); the tasks after it never start.
stop_cancel() { scancel "$1"; }
stop_kill() { # as the kernel's OOM killer or a node's trouble would
  local task victims
  task=$(squeue -h -j "$1_1" -o %A) && [ -n "$task" ] || return 1
  victims=$(scontrol listpids "$task" | awk 'NR > 1 && $1 ~ /^[0-9]+$/ { print $1 }')
  [ -n "$victims" ] || return 1
  kill -KILL $victims
  for _ in $(seq 1 100); do
    [ -z "$(squeue -h -t RUNNING -j "$1" 2>/dev/null)" ] && break
    sleep 0.1
  done
  scancel "$1"
}
for how in cancel kill; do
  echo "== task 1 stopped part way ($how), then the array submitted again"
  out=out-$how
  job=$(sbatch --parsable --hold --output='slurm-%A_%a.out' --array=1-4 "$script" list.txt $out -j 1 "${options[@]}") ||
    fail "sbatch failed"
  job=${job%%;*}
  scontrol release "${job}_1" || fail "cannot release task 1"
  log1=$out/.quietan-logs/shard-1-of-4.jsonl
  for _ in $(seq 1 300); do
    [ -s "$log1" ] && break
    sleep 0.1
  done
  [ -s "$log1" ] || fail "task 1 finished no file in 30 s"
  stop_$how "$job" || fail "could not stop job $job"
  for _ in $(seq 1 300); do
    [ -z "$(squeue -h -j "$job" 2>/dev/null)" ] && break
    sleep 0.1
  done
  [ -z "$(squeue -h -j "$job" 2>/dev/null)" ] || fail "the stopped job is still there: $(squeue -j "$job")"
  left=$(cd $out && find . -mindepth 1 -path ./.quietan-logs -prune -o -name '.*' -print | grep -c .)
  [ "$how" = kill ] || [ "$left" -eq 0 ] || fail "the cancelled task left temporary files: $(find $out -name '.*')"
  check_outputs $out ref partial ${left:+leftovers}
  done_before=$outputs_count
  ((done_before < 13)) || fail "the stop came after every file was done"
  read_logs "$log1"
  echo "stopped with $done_before of 13 files done, task 1 after $(grep -c . <<<"$entries") of its 4, $left temporary files left"
  [ -n "${QUIETAN_TEST_TRACE:-}" ] && cat slurm-"$job"_1.out
  submit --wait --array=1-4 "$script" list.txt $out "${options[@]}" || fail "the array job submitted again failed"
  check_outputs $out ref complete
  check_each_rendered_once $out list.txt
  read_logs $out/.quietan-logs/*.jsonl
  skipped=$(grep -c '^skipped ' <<<"$entries")
  [ "$skipped" -eq "$done_before" ] || fail "the second array skipped $skipped files, not the $done_before done before"
  echo "the second array leveled the $((13 - done_before)) missing files and skipped the rest; nothing else is left"
done
