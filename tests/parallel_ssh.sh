#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The README's recipe for several hosts that share storage: GNU parallel runs
# one shard of the list on each host over ssh. The hosts are two names for an
# sshd of this test's own, run as the current user on 127.0.0.1 at a port
# above 1024, with its own host key and one authorized user key, all in a
# temporary folder. Checks that both hosts ran a shard, that every file was
# leveled once, each shard its own share, byte for byte as a single run
# levels it, and that the same command again, after three outputs were lost,
# levels those three and skips the rest, and that after a failed shard the
# same command runs that shard alone, the job log kept (--resume-failed).
# Exits 77 (skipped) with the reason when sshd cannot start.
set -u
[ -n "${QUIETAN_TEST_TRACE:-}" ] && set -x
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)

skip() {
  echo "SKIP: $*"
  exit 77
}

sshd=$(command -v sshd || echo /usr/sbin/sshd)
[ -x "$sshd" ] || skip "sshd is not installed (tools/install-deps.sh installs openssh-server)"
for tool in ssh ssh-keygen parallel sox setpriv; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (tools/install-deps.sh installs it)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quietan-ssh.XXXXXX")
T=$work/ssh
mkdir -m 700 "$T" "$T/home"
sshd_pid=""
cleanup() {
  if [ -n "$sshd_pid" ]; then
    kill "$sshd_pid" 2>/dev/null
    wait "$sshd_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 129" HUP; trap "exit 130" INT; trap "exit 143" TERM # ctest's timeout: clean up all the same
fail() {
  echo "FAIL: $*"
  echo "--- sshd"; tail -20 "$T/sshd.log" 2>/dev/null
  echo "--- parallel's job log"; cat "$work/run/leveled/.quietan-logs/parallel.log" 2>/dev/null
  exit 1
}
# shellcheck source=support/batch_checks.sh
. "$source_dir/tests/support/batch_checks.sh"

user=$(id -un)
ssh-keygen -q -t ed25519 -N '' -C quietan-test-host -f "$T/host_key" || fail "ssh-keygen failed"
ssh-keygen -q -t ed25519 -N '' -C quietan-test-user -f "$T/user_key" || fail "ssh-keygen failed"
cp "$T/user_key.pub" "$T/authorized_keys"
# As root, sshd wants the privilege separation folder its package names.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  mkdir -p -m 755 /run/sshd || skip "sshd needs /run/sshd, which cannot be made"
fi

# A free port above 1024, taken by nothing else on loopback; another one if
# something took it between the look and sshd's bind.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
started=""
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  port_taken "$port" && continue
  cat >"$T/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $T/host_key
AuthorizedKeysFile $T/authorized_keys
PidFile $T/sshd.pid
AllowUsers $user
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding no
X11Forwarding no
CONF
  # Ended with the test, even one killed by SIGKILL. The log is there before
  # sshd is, so that the first look at it finds a file.
  : >"$T/sshd.log"
  setpriv --pdeathsig TERM "$sshd" -D -e -f "$T/sshd_config" >"$T/sshd.log" 2>&1 &
  sshd_pid=$!
  for _ in $(seq 1 50); do
    grep -q "Server listening" "$T/sshd.log" && { started=1; break 2; }
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$sshd_pid" 2>/dev/null
  wait "$sshd_pid" 2>/dev/null
  sshd_pid=""
  grep -q "Address already in use" "$T/sshd.log" || break
done
[ -n "$started" ] || skip "sshd did not start: $(tail -3 "$T/sshd.log" | tr '\n' ' ')"

# Two hosts that are one sshd, each reached by its own name.
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$T/host_key.pub")" >"$T/known_hosts"
cat >"$T/ssh_config" <<CONF
Host host1 host2
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $T/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $T/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
CONF
export PARALLEL_SSH="ssh -F $T/ssh_config"
export HOME=$T/home # parallel's own folder, ~/.parallel
why=$(ssh -F "$T/ssh_config" host1 true 2>&1) || skip "cannot log in to the test's sshd: $why"

mkdir "$work/run"
cd "$work/run" || fail "no work folder"
make_inputs "$work/run/archive" 12
find "$work/run/archive" -type f | LC_ALL=C sort -r >list.txt
render=$build/tools/quietan-render
# 24-bit WAV: a float WAV's PEAK chunk carries the second it was written.
options=(--bundle "$build/lv2/quietan.lv2" --preset Tuned --format pcm24)
"$render" -q --files-from list.txt -o ref "${options[@]}" || fail "the single run failed"

# The README's recipe, word for word but for two hosts and the tool and its
# bundle named by their paths (shared storage: every host sees them, the list
# and OUT at the same path); unquoted as there, since these paths hold no spaces.
list=$work/run/list.txt out=$work/run/leveled N=2
recipe() {
  mkdir -p $out/.quietan-logs
  parallel -S 1/host1,1/host2 --joblog $out/.quietan-logs/parallel.log --resume-failed \
    "$render" --files-from $list -o $out --skip-existing --shard {}/$N \
    --log $out/.quietan-logs/shard-{}-of-$N.jsonl -q "${options[@]}" ::: $(seq $N)
}

echo "== 12 files in 2 shards on 2 hosts"
recipe || fail "parallel failed"
hosts=$(awk -F'\t' 'NR > 1 && $7 == 0 { print $2 }' $out/.quietan-logs/parallel.log | sort | tr '\n' ' ')
[ "$hosts" = "host1 host2 " ] || fail "the shards did not run one on each host and succeed: $hosts"
check_outputs "$out" ref complete
check_shard_logs "$out" list.txt $N
check_each_rendered_once "$out" list.txt
echo "each host leveled its shard; every file once, as the single run levels it"

echo "== the same command after three outputs were lost"
mv "$out/.quietan-logs" first-logs
lost=$(output_files "$out" | sed -n '2p;7p;11p')
(cd "$out" && rm -- $lost) || fail "cannot remove outputs"
recipe || fail "parallel failed the second time"
check_outputs "$out" ref complete
read_logs "$out"/.quietan-logs/*.jsonl
again=$(grep '^ok ' <<<"$entries" | cut -d' ' -f2- | sed "s|^$work/run/archive/||; s|\.wav$|-leveled.wav|" | LC_ALL=C sort)
[ "$again" = "$lost" ] || fail "the second run leveled other files than the three lost:
$again"
[ "$(grep -c '^skipped ' <<<"$entries")" -eq 9 ] || fail "the second run did not skip the 9 files there:
$entries"
echo "the three lost files leveled again, the other nine skipped"

echo "== a shard that failed, the same command again: only that shard runs again"
mv "$out/.quietan-logs" second-logs
gone=$(sed -n '3p' list.txt)
lost=${gone#$work/run/archive/}
rm -- "$out/${lost%.wav}-leveled.wav" || fail "cannot remove an output"
mv -- "$gone" "$gone.away" || fail "cannot move an input away"
recipe && fail "parallel succeeded with an input missing"
ran=$(($(wc -l <$out/.quietan-logs/parallel.log) - 1))
failed=$(awk -F'\t' 'NR > 1 && $7 != 0' $out/.quietan-logs/parallel.log | wc -l)
[ "$ran" -eq 2 ] && [ "$failed" -eq 1 ] || fail "the first run did not run 2 shards with 1 failed: $ran ran, $failed failed"
mv -- "$gone.away" "$gone" || fail "cannot bring the input back"
recipe || fail "parallel failed once the input was back"
again=$(($(wc -l <$out/.quietan-logs/parallel.log) - 1))
[ "$again" -eq 3 ] || fail "the job log did not keep the first run and add the failed shard alone: $again jobs
$(cat $out/.quietan-logs/parallel.log)"
check_outputs "$out" ref complete
echo "the failed shard ran again alone, the job log kept"
