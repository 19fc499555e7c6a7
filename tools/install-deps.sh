#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs the Debian packages Quietan builds, tests and runs with, when one is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config binutils
  libgtest-dev libbenchmark-dev
  lv2-dev liblilv-dev lilv-utils sordi libsndfile1-dev libebur128-dev
  jalv jackd2 gnuplot-nox locales
  clang libclang-rt-14-dev
  lv2file pipewire pipewire-bin ffmpeg sox lame strace
  debhelper dpkg-dev fakeroot lintian bash-completion man-db
  x42-plugins
  # Only the tests of the Slurm array script and of the GNU parallel recipe
  # need these (each starts daemons of its own); the plug-in and the tool don't.
  slurm-wlm munge openssh-server openssh-client parallel iproute2
  # bench/batch_scale.sh reads peak memory from GNU time; the tests of the
  # reports parse every JSON strictly, and drive a terminal, with Python.
  time python3
)

if [ "${1:-}" = "--list" ]; then
  echo "${packages[@]}"
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Neither root nor sudo: the one line for root to run, and nothing tried.
if [ "${#missing[@]}" -gt 0 ] && [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1; then
  echo "install-deps.sh: not root and no sudo; as root, run:" >&2
  echo "apt-get install -y ${missing[*]}"
  exit 1
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

# A locale with a decimal comma, so the tests can show number texts ignore it.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  as_root localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 || echo "note: could not generate the de_DE.UTF-8 locale"
fi
