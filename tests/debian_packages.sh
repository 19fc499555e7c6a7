#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Builds the Debian packages (dpkg-buildpackage -us -uc -b) from a copy of the
# source in a build folder of their own, runs lintian on the .changes (no
# error, no warning), checks each package's file list and dependencies, then
# checks the packages at work (lv2ls, the tool without --bundle, man, the
# README's lv2_validate command, the completion): as root on a throwaway
# machine (CI=true) it installs them with apt-get, checks, purges them and
# checks that /usr is as it was; elsewhere it extracts them into a folder and
# checks them there.
# usage: tests/debian_packages.sh [BUILD_FOLDER [JOBS]]
# BUILD_FOLDER (build-deb/ by default) is emptied first.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$source_dir/build-deb}" && cd "${1:-$source_dir/build-deb}" && pwd)
jobs=${2:-$(nproc)}
fail() { echo "FAIL: $*"; exit 1; }

# The source as checked out, without build folders or anything git ignores.
rm -rf "${out:?}"/*
mkdir -p "$out/quietan"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 -I{} find {} -maxdepth 0 -print0 | tar --null -T - -cf -) | tar -xf - -C "$out/quietan"
else
  tar -C "$source_dir" --exclude='./build*' --exclude=./demo-output --exclude=./fuzz-corpus -cf - . |
    tar -xf - -C "$out/quietan"
fi

version=$(cd "$out/quietan" && dpkg-parsechangelog -S Version)
project_version=$(sed -n 's/^project(Quietan VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ "$version" = "$project_version" ] || fail "debian/changelog says $version, CMakeLists.txt $project_version"

echo "building the packages of $version (log: $out/build.log)"
if ! (cd "$out/quietan" && dpkg-buildpackage -us -uc -b -j"$jobs") >"$out/build.log" 2>&1; then
  tail -40 "$out/build.log"
  fail "dpkg-buildpackage failed"
fi
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
changes="$out/quietan_${version}_${arch}.changes"
lv2_deb="$out/quietan-lv2_${version}_${arch}.deb"
render_deb="$out/quietan-render_${version}_${arch}.deb"
for file in "$changes" "$lv2_deb" "$render_deb"; do [ -s "$file" ] || fail "no $file"; done

# lintian: nothing at warning level or above (it only notes that it runs as root).
report=$(lintian --fail-on error,warning "$changes" 2>&1) || { echo "$report"; fail "lintian reports errors or warnings"; }
report=$(grep -v '^running with root privileges is not recommended!$' <<<"$report" || true)
if grep -qE '^[EW]: ' <<<"$report"; then echo "$report"; fail "lintian reports errors or warnings"; fi
echo "lintian: ${report:-no tags}"

contents() { dpkg-deb -c "$1" | awk '{ print $6 }'; }
lv2_expected="./
./usr/
./usr/lib/
./usr/lib/lv2/
./usr/lib/lv2/quietan.lv2/
./usr/lib/lv2/quietan.lv2/manifest.ttl
./usr/lib/lv2/quietan.lv2/presets.ttl
./usr/lib/lv2/quietan.lv2/quietan.so
./usr/lib/lv2/quietan.lv2/quietan.ttl
./usr/share/
./usr/share/doc/
./usr/share/doc/quietan-lv2/
./usr/share/doc/quietan-lv2/changelog.gz
./usr/share/doc/quietan-lv2/copyright
./usr/share/quietan/
./usr/share/quietan/extra-vocabulary.ttl"
render_expected="./
./usr/
./usr/bin/
./usr/bin/quietan-render
./usr/share/
./usr/share/bash-completion/
./usr/share/bash-completion/completions/
./usr/share/bash-completion/completions/quietan-render
./usr/share/doc/
./usr/share/doc/quietan-render/
./usr/share/doc/quietan-render/changelog.gz
./usr/share/doc/quietan-render/copyright
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/quietan-render.1.gz
./usr/share/quietan/
./usr/share/quietan/pipewire/
./usr/share/quietan/pipewire/quietan-leveler.conf
./usr/share/quietan/slurm/
./usr/share/quietan/slurm/quietan-array.sbatch"
[ "$(contents "$lv2_deb")" = "$lv2_expected" ] || fail "quietan-lv2 holds:
$(contents "$lv2_deb")"
[ "$(contents "$render_deb")" = "$render_expected" ] || fail "quietan-render holds:
$(contents "$render_deb")"

# Dependencies from the libraries each links: the plug-in needs the C and C++
# runtimes only, the tool lilv, libsndfile, FFmpeg's libraries and the plug-in
# (libebur128 is the tests' reference meter, not the tool's).
lv2_depends=$(dpkg-deb -f "$lv2_deb" Depends)
render_depends=$(dpkg-deb -f "$render_deb" Depends)
for library in libc6 libstdc++6; do
  [[ $lv2_depends == *"$library "* ]] || fail "quietan-lv2 does not depend on $library: $lv2_depends"
done
[[ $lv2_depends != *lilv* && $lv2_depends != *sndfile* && $lv2_depends != *libav* ]] ||
  fail "quietan-lv2 depends on a host library: $lv2_depends"
for package in "quietan-lv2 (= $version)" liblilv-0-0 libsndfile1 libavformat libavcodec libswresample libavutil; do
  [[ $render_depends == *"$package"* ]] || fail "quietan-render does not depend on $package: $render_depends"
done
[[ $render_depends != *ebur128* ]] || fail "quietan-render depends on libebur128: $render_depends"
# --limit hosts x42's limiter: recommended, not required.
[ "$(dpkg-deb -f "$render_deb" Recommends)" = x42-plugins ] || fail "quietan-render does not recommend x42-plugins"

# The checks a user makes, against ROOT ("" for the system itself).
check_installed() {
  local root="$1" home
  home=$(mktemp -d)
  mkdir -p "$home/no-lv2"
  local plugins list
  if [ -z "$root" ]; then # the standard LV2 folders
    [ "$(command -v quietan-render)" = /usr/bin/quietan-render ] || fail "quietan-render is not /usr/bin/quietan-render"
    plugins=$(env -u LV2_PATH HOME="$home" lv2ls)
  else
    plugins=$(LV2_PATH="$root/usr/lib/lv2" HOME="$home" lv2ls)
  fi
  grep -qx 'urn:korvane:quietan' <<<"$plugins" || fail "lv2ls does not list urn:korvane:quietan: $plugins"
  # Without --bundle: the installed tool finds the plug-in on the standard
  # LV2 folders, the extracted one beside itself.
  if [ -z "$root" ]; then
    list=$(env -u LV2_PATH HOME="$home" quietan-render --list 2>&1) || fail "quietan-render --list: $list"
  else
    list=$(LV2_PATH="$home/no-lv2" HOME="$home" "$root/usr/bin/quietan-render" --list 2>&1) || fail "quietan-render --list: $list"
  fi
  [[ $list == *Tuned* ]] || fail "quietan-render --list shows no presets: $list"
  local page
  page=$(man ${root:+-M "$root/usr/share/man"} -w quietan-render) || fail "man -w quietan-render finds no page"
  [ "$page" = "$root/usr/share/man/man1/quietan-render.1.gz" ] || fail "man -w quietan-render finds $page"
  # The README's validation: the bundle with the vocabulary shipped beside it.
  local validation
  validation=$(lv2_validate "$root/usr/share/quietan/extra-vocabulary.ttl" "$root"/usr/lib/lv2/quietan.lv2/*.ttl 2>&1)
  grep -q '^Found 0 errors among' <<<"$validation" || fail "lv2_validate with the shipped vocabulary: $validation"
  # bash-completion loads it on demand from where it looks.
  XDG_DATA_DIRS="${root:+$root/usr/share:}/usr/local/share:/usr/share" HOME="$home" bash -c \
    '. /usr/share/bash-completion/bash_completion && __load_completion quietan-render && complete -p quietan-render' \
    >/dev/null 2>&1 || fail "bash-completion does not load the completion of quietan-render"
  rm -rf "$home"
}

installed() { dpkg-query -W -f='${db:Status-Status}\n' quietan-lv2 quietan-render 2>/dev/null | grep -qv '^not-installed$'; }
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ] && ! installed; then
  echo "installing the packages (CI=true, root)"
  before=$(mktemp); after=$(mktemp)
  find /usr | sort >"$before"
  purge() { DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quietan-lv2 quietan-render >/dev/null; }
  trap 'purge; rm -f "$before" "$after"' EXIT
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$lv2_deb" "$render_deb" >"$out/apt.log" 2>&1 ||
    { tail -20 "$out/apt.log"; fail "apt-get install failed"; }
  check_installed ""
  purge
  trap 'rm -f "$before" "$after"' EXIT
  ! installed || fail "the packages are still installed after the purge"
  find /usr | sort >"$after"
  diff "$before" "$after" || fail "install and purge changed /usr"
  echo "installed, checked and purged: /usr is as it was"
else
  [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ] && echo "note: Quietan's packages are installed here; they are not touched"
  root="$out/root"
  dpkg-deb -x "$lv2_deb" "$root"
  dpkg-deb -x "$render_deb" "$root"
  check_installed "$root"
  echo "extracted into $root and checked"
fi
echo "packages as expected: $(basename "$lv2_deb") $(basename "$render_deb")"
