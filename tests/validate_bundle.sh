#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Validates the built bundle's Turtle against the installed LV2 schemas plus the
# few published terms they lack. The validator's exit status is not reliable:
# its summary and its error lines decide.
set -u
bundle="$1"
vocabulary="$2"
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

lv2_validate "$vocabulary" "$bundle"/manifest.ttl "$bundle"/quietan.ttl "$bundle"/presets.ttl >"$out" 2>"$err"
cat "$out" "$err"
if ! grep -q '^Found 0 errors among' "$out"; then
  echo "FAIL: the validator found errors"
  exit 1
fi
if grep -qi 'error:' "$err"; then
  echo "FAIL: the validator printed error lines"
  exit 1
fi
for file in manifest.ttl quietan.ttl presets.ttl quietan.so; do
  [ -s "$bundle/$file" ] || { echo "FAIL: $bundle/$file is missing"; exit 1; }
done
echo "bundle valid"
