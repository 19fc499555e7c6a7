#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs the README's quietan-render commands as a newcomer does right after the
# quick start: from the project root, with the build tree and nothing
# installed (no LV2 path, no --bundle), the tool as build/tools/quietan-render
# and the demo clip for in.wav, as the README says. Each must succeed and
# write the files it names.
set -u
build="$1"
readme="$2/README.md"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

ln -s "$build" "$root/build"
mkdir -p "$root/demo-output" "$root/no-lv2" "$root/peers"
# Nothing of Quietan's is installed for these commands, but the limiter that
# --limit hosts is: only its bundle is on the LV2 path beside the empty folder.
for lv2 in /usr/lib/lv2 /usr/local/lib/lv2 /usr/lib/x86_64-linux-gnu/lv2; do
  [ -d "$lv2/dpl.lv2" ] && ln -sfn "$lv2/dpl.lv2" "$root/peers/dpl.lv2" && break
done
"$build/tools/quietan-demo-clip" "$root/demo-output/demo-clip.wav" >/dev/null || fail "no demo clip"
cp "$root/demo-output/demo-clip.wav" "$root/in.wav"
# The files of the rows that take several (*.flac): two tracks of the clip, apart in level.
sox "$root/in.wav" "$root/track1.flac" trim 0 10 || fail "sox could not make track1.flac"
sox "$root/in.wav" "$root/track2.flac" trim 10 10 gain -6 || fail "sox could not make track2.flac"

# The "you want / run" table's commands, and the command blocks that run the
# build tree's tool (a trailing backslash continues a line).
table=$(sed -n '/^| you want | run |/,/^$/ s/^| [^|]* | `\([^`]*\)`.*/\1/p' "$readme" | sed 's/^quietan-render /build\/tools\/quietan-render /')
blocks=$(awk '/^```/ { inside = !inside; next }
  inside && (/^build\/tools\/quietan-render / || more) { more = sub(/\\$/, ""); line = line $0; if (!more) { print line; line = "" } }' "$readme" |
  tr -s ' ')
[ "$(wc -l <<<"$table")" -ge 4 ] || fail "the README's table has no commands: $table"
[ -n "$blocks" ] || fail "the README shows no build/tools/quietan-render command"

count=0
while IFS= read -r command; do
  [ -n "$command" ] || continue
  count=$((count + 1))
  out=$(cd "$root" && LV2_PATH="$root/no-lv2:$root/peers" HOME="$root" bash -c "$command -y" 2>&1) ||
    fail "'$command' failed: $out"
  # The files it names beyond its input: the output, the report, the plot.
  for word in $command; do
    case "$word" in
      in.wav|*/demo-clip.wav|*'*'*) ;; # inputs
      *.wav|*.mp3|*.flac|*.json|*.png|*.svg) [ -s "$root/$word" ] || fail "'$command' did not write $word" ;;
    esac
  done
  echo "ran: $command"
done <<<"$table
$blocks"
echo "$count README commands work after the quick start"
