#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs the plug-in in jalv under a JACK server of this test's own (dummy
# driver, non-realtime): lists controls and presets, applies "Tuned" and a
# control change through jalv's console, and checks that jalv exits cleanly.
set -u
lv2_path="$1"
server="quietan-test-$$"
work=$(mktemp -d)
jack_pid=""

cleanup() {
  if [ -n "$jack_pid" ]; then
    kill "$jack_pid" 2>/dev/null
    wait "$jack_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- jalv output"; cat "$work/jalv.out" 2>/dev/null
  echo "--- jackd output"; cat "$work/jackd.out" 2>/dev/null
  exit 1
}

jackd -n "$server" -r -d dummy -r 48000 -p 256 >"$work/jackd.out" 2>&1 &
jack_pid=$!
export JACK_DEFAULT_SERVER="$server"
export JACK_NO_START_SERVER=1

ready=""
for _ in $(seq 1 100); do
  if jack_lsp >/dev/null 2>&1; then ready=1; break; fi
  kill -0 "$jack_pid" 2>/dev/null || fail "jackd did not start"
  sleep 0.1
done
[ -n "$ready" ] || fail "jackd did not answer"

printf '%s\n' \
  'controls' \
  'presets' \
  'preset urn:korvane:quietan#preset002' \
  'controls' \
  'set threshold_rms -20' \
  'controls' \
  | LV2_PATH="$lv2_path" timeout 60 jalv urn:korvane:quietan >"$work/jalv.out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "jalv exited with status $status"

out="$work/jalv.out"
grep -q 'Plugin: *urn:korvane:quietan' "$out" || fail "jalv did not load the plug-in"
grep -q 'urn:korvane:quietan#preset001 (Init)' "$out" || fail "preset Init not listed"
grep -q 'urn:korvane:quietan#preset002 (Tuned)' "$out" || fail "preset Tuned not listed"
grep -q '^threshold_rms = -12.000000' "$out" || fail "default controls not listed"
grep -q 'pregain = 6.000000' "$out" || fail "preset Tuned was not applied"
grep -q 'threshold_peak = -4.000000' "$out" || fail "preset Tuned was not applied"
grep -q 'threshold_rms = -20.000000' "$out" || fail "the control change was not applied"
if grep -q '\[plugcore\]' "$out"; then fail "the plug-in logged a problem"; fi
if [ "${QUIETAN_SHOW_JALV:-}" = 1 ]; then grep -v -i 'error' "$out"; fi
echo "jalv ran the plug-in"
