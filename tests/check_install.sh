#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs the build into a scratch DESTDIR and checks what a packager ships:
# exactly the bundle's four files, the vocabulary for validating it, the
# PipeWire configuration, the tool, its manual, its shell completion and the
# Slurm array script, split by component; a library that exports its two entry points only and needs
# nothing but the C and C++ runtimes; an installed tool that finds the
# installed plug-in in its own prefix; and the README's uninstall steps, which
# leave none of our folders behind.
set -u
build="$1"
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

files() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\.||' | sort); }
plugin_files="/opt/quietan-test/lib/lv2/quietan.lv2/manifest.ttl
/opt/quietan-test/lib/lv2/quietan.lv2/presets.ttl
/opt/quietan-test/lib/lv2/quietan.lv2/quietan.so
/opt/quietan-test/lib/lv2/quietan.lv2/quietan.ttl
/opt/quietan-test/share/quietan/extra-vocabulary.ttl
/opt/quietan-test/share/quietan/pipewire/quietan-leveler.conf"
tool_files="/opt/quietan-test/bin/quietan-render
/opt/quietan-test/share/bash-completion/completions/quietan-render
/opt/quietan-test/share/man/man1/quietan-render.1
/opt/quietan-test/share/quietan/slurm/quietan-array.sbatch"
for component in plugin tool; do
  part="$dest/component-$component"
  DESTDIR="$part" cmake --install "$build" --prefix /opt/quietan-test --component "$component" >/dev/null ||
    fail "cmake --install --component $component failed"
  expected=${component}_files
  [ "$(files "$part")" = "${!expected}" ] || fail "--component $component installs:
$(files "$part")"
  rm -rf "$part"
done

DESTDIR="$dest" cmake --install "$build" --prefix /opt/quietan-test >/dev/null || fail "cmake --install failed"
installed=$(files "$dest")
[ "$installed" = "$(printf '%s\n%s\n' "$plugin_files" "$tool_files" | sort)" ] || fail "installed files differ:
$installed"
[ -x "$dest/opt/quietan-test/share/quietan/slurm/quietan-array.sbatch" ] || fail "the Slurm script is not executable"

library="$dest/opt/quietan-test/lib/lv2/quietan.lv2/quietan.so"
exports=$(nm -D --defined-only "$library" | awk '{ print $3 }' | sort | tr '\n' ' ')
[ "$exports" = "lv2_descriptor lv2_generate_ttl " ] || fail "the library exports: $exports"
for needed in $(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  case "$needed" in
    libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*|ld-linux*) ;;
    *) fail "the library needs $needed" ;;
  esac
done

# The tool finds the plug-in of its own prefix, on no LV2 path and with no --bundle.
out=$(LV2_PATH="$dest/no-lv2-folder" HOME="$dest" "$dest/opt/quietan-test/bin/quietan-render" --list 2>&1) ||
  fail "the installed tool does not find the installed plug-in: $out"
case "$out" in *Tuned*) ;; *) fail "no presets listed: $out" ;; esac

# The README's uninstall steps, with the prefix under DESTDIR (the manifest
# names the files without it): only the prefix's own hierarchy may stay, empty.
prefix="$dest/opt/quietan-test" lv2="$dest/opt/quietan-test/lib/lv2"
sed "s|^|$dest|" "$build/install_manifest.txt" | xargs rm -f
rmdir --ignore-fail-on-non-empty "$lv2/quietan.lv2" "$lv2" "$prefix/share/quietan/pipewire" "$prefix/share/quietan/slurm" "$prefix/share/quietan" \
  "$prefix/share/man/man1" "$prefix/share/bash-completion/completions" "$prefix/share/bash-completion" ||
  fail "the uninstall steps failed"
left=$(cd "$prefix" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./bin ./lib ./share ./share/man " ] || fail "the uninstall leaves: $left"
echo "installed as expected"
