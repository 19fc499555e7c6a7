#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs the shipped "Quietan leveler" sink in a PipeWire daemon of this test's
# own (private runtime folder, no session manager): plays a clip into it with
# pw-cat, records its output, and compares the levels with quietan-render's
# on the same input. The ports are configured and linked with pw-cli and
# pw-link, as a session manager would, and the README's pw-cli command must
# reach the sink's Listen. First, with no bundle on the LV2 path (the plug-in
# uninstalled), the same configuration must leave the daemon up and playing
# through its other nodes: a desktop never loses its sound.
set -u
[ -n "${QUIETAN_TEST_TRACE:-}" ] && set -x
build="$1"
source_dir="$2"
work=$(mktemp -d)
pw_pid=""; rec_pid=""

cleanup() {
  [ -n "$rec_pid" ] && kill "$rec_pid" 2>/dev/null
  [ -n "$pw_pid" ] && kill "$pw_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- pipewire output"; grep -v acquire_rt "$work/pipewire.out" 2>/dev/null | tail -20
  echo "--- nodes and ports"; pw-link -o -i 2>/dev/null
  exit 1
}

for tool in pipewire pw-cat pw-link pw-cli sox; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

export XDG_RUNTIME_DIR="$work/run" PIPEWIRE_RUNTIME_DIR="$work/run"
config="$work/config" # the daemon's only: clients keep their own
mkdir -p "$XDG_RUNTIME_DIR" "$config/quietan-test.conf.d"
chmod 700 "$XDG_RUNTIME_DIR"
cat >"$config/quietan-test.conf" <<'CONF'
context.properties = {
    core.daemon = true
    core.name   = pipewire-0
    default.clock.rate    = 48000
    # One block size for the whole run, the one the render uses.
    default.clock.quantum     = 1024
    default.clock.min-quantum = 1024
    default.clock.max-quantum = 1024
    support.dbus = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = metadata args = { metadata.name = default } }
    { factory = spa-node-factory
        args = { factory.name = support.node.driver node.name = Dummy-Driver
                 node.group = pipewire.dummy priority.driver = 20000 } }
]
CONF
# The configuration exactly as shipped.
cp "$source_dir/share/pipewire/quietan-leveler.conf" "$config/quietan-test.conf.d/"

"$build/tools/quietan-demo-clip" "$work/clip.wav" 48000 >/dev/null || fail "no clip"
start_daemon() { # the LV2 path it finds plug-ins on
  LV2_PATH="$1" PIPEWIRE_CONFIG_DIR="$config" pipewire -c quietan-test.conf >"$work/pipewire.out" 2>&1 &
  pw_pid=$!
}

node_id() { # the id of the node named $1
  pw-cli ls Node 2>/dev/null | awk -v name="node.name = \"$1\"" '
    /^[[:space:]]*id [0-9]+,/ { id = $2; sub(",", "", id) }
    index($0, name) { print id; exit }'
}
wait_node() {
  for _ in $(seq 1 300); do
    id=$(node_id "$1"); [ -n "$id" ] && { echo "$id"; return 0; }
    kill -0 "$pw_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
dsp_ports() { # node id, direction: what a session manager does for a stream
  pw-cli set-param "$1" PortConfig "{ \"direction\": \"$2\", \"mode\": \"dsp\", \"format\": { \"mediaType\": \"audio\",
    \"mediaSubtype\": \"raw\", \"format\": \"F32P\", \"channels\": 2, \"rate\": 48000, \"position\": [ \"FL\", \"FR\" ] } }" >/dev/null
}
link() { # output node, its port prefix, input node, its port prefix
  for ch in FL FR; do
    for _ in $(seq 1 150); do pw-link "$1:$2_$ch" "$3:$4_$ch" 2>/dev/null && break; sleep 0.1; done
  done
  pw-link -l | grep -q -- "$3:$4_FR" || fail "could not link $1 to $3"
}

record() { # the file to record into; then waits for the recorder's node
  pw-cat -r --target 0 --rate 48000 --channels 2 --format f32 -P '{ node.name = quietan-test-record }' \
    "$1" >"$work/record.out" 2>&1 &
  rec_pid=$!
  recorder=$(wait_node quietan-test-record) || fail "no recorder"
  dsp_ports "$recorder" Input
}
play() { # the file to play into the input node named $2, through its ports named $3
  pw-cat -p --target 0 -P '{ node.name = quietan-test-play }' "$1" >"$work/play.out" 2>&1 &
  play_pid=$!
  player=$(wait_node quietan-test-play) || fail "no player"
  dsp_ports "$player" Output
  link quietan-test-play output "$2" "$3"
  wait "$play_pid" || fail "pw-cat could not play $1"
  sleep 1
  kill -INT "$rec_pid"; wait "$rec_pid" 2>/dev/null; rec_pid=""
}

# No bundle: the filter cannot load, the daemon must stay up without it.
mkdir -p "$work/no-lv2"
sox "$work/clip.wav" "$work/short.wav" trim 0 4 || fail "sox could not cut the clip"
start_daemon "$work/no-lv2"
if ! wait_node Dummy-Driver >/dev/null; then
  wait "$pw_pid"; status=$?; pw_pid=""
  fail "the daemon exited ($status) without the bundle"
fi
[ -z "$(node_id effect_input.quietan)" ] || fail "a Quietan sink without the plug-in"
# Played and recorded twice at most: on a machine busy with other tests a
# real-time graph may drop a cycle, which is no fault of the configuration;
# a daemon that does not play through fails both.
for attempt in 1 2; do
  record "$work/recorded-direct.wav"
  play "$work/short.wav" quietan-test-record input
  kill -0 "$pw_pid" 2>/dev/null || { wait "$pw_pid"; fail "the daemon exited ($?) without the bundle"; }
  "$build/tests/compare_levels" "$work/recorded-direct.wav" "$work/short.wav" 0.5 0.1 1024 && break
  [ "$attempt" = 2 ] && fail "without the bundle, the daemon does not play through its other nodes"
done
kill "$pw_pid"; wait "$pw_pid" 2>/dev/null; pw_pid=""

# The bundle on the path: the sink levels as the render does.
start_daemon "$build/lv2"
sink=$(wait_node effect_input.quietan) || fail "the shipped filter did not load"
source=$(wait_node effect_output.quietan) || fail "the filter has no output stream"
dsp_ports "$sink" Input
dsp_ports "$source" Output

record "$work/recorded.wav"
link effect_output.quietan output quietan-test-record input
play "$work/clip.wav" effect_input.quietan playback

"$build/tools/quietan-render" --quiet --bundle "$build/lv2/quietan.lv2" --preset Tuned --block 1024 \
  "$work/clip.wav" "$work/expected.wav" || fail "quietan-render failed"
"$build/tests/compare_levels" "$work/recorded.wav" "$work/expected.wav" 1.0 0.1 1024 || fail "levels differ"

# The README's Listen off and on from a terminal reaches the sink's control.
for value in 0.0 1.0; do
  pw-cli s effect_input.quietan Props "{ params = [ \"quietan:listen\" $value ] }" >/dev/null ||
    fail "pw-cli cannot set the sink's Listen"
  for _ in $(seq 1 100); do
    listen=$(pw-cli e "$sink" Props 2>/dev/null | grep -A1 '"quietan:listen"' | sed -n 's/.*Float //p' | tail -1)
    [ "$listen" = "${value}00000" ] && break
    sleep 0.1
  done
  [ "$listen" = "${value}00000" ] || fail "the sink's Listen is '$listen' after setting it to $value"
done
