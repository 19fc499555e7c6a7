#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Drives the shipped bash completion of quietan-render as bash-completion
# does, and checks it against the built tool: the options its --help lists,
# the presets and control symbols its --list prints, and file names by kind.
set -u
build="$1"
completion="$2"
loader=/usr/share/bash-completion/bash_completion
[ -r "$loader" ] || { echo "SKIP: bash-completion is not installed ($loader)"; exit 77; }
tool="$build/tools/quietan-render"
bundle="$build/lv2/quietan.lv2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# shellcheck source=/dev/null
. "$loader"
# shellcheck source=/dev/null
. "$completion"
complete -p quietan-render >/dev/null 2>&1 || { echo "FAIL: $completion registers no completion"; exit 1; }

# Outside a real completion compopt only records what it was asked.
compopt() { compopt_args+=" $*"; }

# The sorted, space-separated candidates bash would offer for the line $1
# (completed at its end).
candidates() {
  local line="$1"
  COMP_LINE="$line" COMP_POINT=${#line}
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=() compopt_args=""
  _quietan_render quietan-render "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sed 's|/$||' | sort | tr '\n' ' ' | sed 's/ $//'
}

help=$("$tool" --help) || { echo "FAIL: $tool --help"; exit 1; }
list=$("$tool" --bundle "$bundle" --list) || { echo "FAIL: $tool --list"; exit 1; }
long_options=$(grep -oE '^ +(-[a-z0-9], )?--[a-z-]+' <<<"$help" | grep -oE -- '--[a-z-]+' | sort -u | tr '\n' ' ' | sed 's/ $//')
short_options=$(grep -oE '^ +-[a-z0-9],' <<<"$help" | grep -oE -- '-[a-z0-9]' | sort | tr '\n' ' ' | sed 's/ $//')
presets=$(sed -n '/^Presets:/,$ s/^  \([A-Za-z0-9]*\) .*/\1/p' <<<"$list" | sort | tr '\n' ' ' | sed 's/ $//')
symbols=$(sed -n '/^Controls:/,/^Presets:/ s/^  \([a-z_0-9]*\) .*/\1=/p' <<<"$list" | sort | tr '\n' ' ' | sed 's/ $//')
formats=$(sed -n 's/.*output sample format: \(.*\)$/\1/p' <<<"$help" | tr -d ',' | tr ' ' '\n' | sort | tr '\n' ' ' | sed 's/ $//')

mkdir -p "$work/files/leveled"
touch "$work/files/"{take.wav,TAKE2.WAV,song.flac,talk.opus,song.mp3,old.aiff,notes.txt,report.json,plot.png,plot.svg}
cd "$work/files" || exit 1

# line | the candidates expected
cases="quietan-render --|$long_options
quietan-render -|$(printf '%s\n' $long_options $short_options | sort | tr '\n' ' ' | sed 's/ $//')
quietan-render --pre|--preset
quietan-render --preset |$presets
quietan-render --preset T|Tuned
quietan-render --set |$symbols
quietan-render --set threshold_|threshold_peak= threshold_rms=
quietan-render --format |$formats
quietan-render --report |leveled report.json
quietan-render --plot |leveled plot.png plot.svg
quietan-render -o |leveled
quietan-render --bundle=|leveled
quietan-render --block |
quietan-render --preset Tuned |TAKE2.WAV leveled old.aiff song.flac song.mp3 take.wav talk.opus
quietan-render --preset Tuned take.wav s|song.flac song.mp3"
while IFS='|' read -r line expected; do
  got=$(candidates "$line")
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$line' completes to '$got', not '$expected'"
    failures=$((failures + 1))
  fi
done <<<"$cases"

# A symbol is completed up to its '=', with no space after it.
compopt_args=""; COMP_LINE="quietan-render --set pre"; COMP_POINT=${#COMP_LINE}
COMP_WORDS=(quietan-render --set pre); COMP_CWORD=2; COMPREPLY=()
_quietan_render quietan-render pre --set
[ "${COMPREPLY[*]}" = "pregain=" ] && [[ $compopt_args == *nospace* ]] ||
  { echo "FAIL: --set pre completes to '${COMPREPLY[*]}' with compopt '$compopt_args'"; failures=$((failures + 1)); }

# The presets and symbols above come from the tool; they must not be empty.
[ -n "$presets" ] && [ -n "$symbols" ] && [ -n "$formats" ] || { echo "FAIL: nothing read from --list or --help"; exit 1; }
[ "$failures" -eq 0 ] || exit 1
echo "completion as expected"
