#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# tools/install-deps.sh run by a user who is not root and has no sudo, with
# packages missing: it prints the one apt-get line for root to run and exits
# 1, trying nothing. Usage: install_deps_without_root.sh SOURCE_DIR
set -u
source_dir=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A world with every package missing, a user id of 1000 and no sudo: only
# these commands are on the PATH.
printf '#!/bin/sh\n[ "$1" = -u ] && echo 1000 || echo "uid=1000(user)"\n' >"$fake/id"
printf '#!/bin/sh\nexit 1\n' >"$fake/dpkg-query"
printf '#!/bin/sh\necho "$0 $*" >>"%s/tried"\n' "$fake" >"$fake/apt-get"
chmod +x "$fake/id" "$fake/dpkg-query" "$fake/apt-get"
ln -s "$(command -v grep)" "$fake/grep"

out=$(PATH="$fake" "$(command -v bash)" "$source_dir/tools/install-deps.sh" 2>"$fake/err")
status=$?
[ "$status" -eq 1 ] || fail "exit status $status, not 1; said: $out $(cat "$fake/err")"
[ ! -e "$fake/tried" ] || fail "it tried: $(cat "$fake/tried")"
want="apt-get install -y $(bash "$source_dir/tools/install-deps.sh" --list)"
[ "$out" = "$want" ] || fail "standard output is not the one line to run as root:
$out
--- wanted
$want"
[ "$(wc -l <"$fake/err")" -eq 1 ] || fail "standard error is not one line: $(cat "$fake/err")"
echo "install-deps.sh without root or sudo prints the line to run as root"
