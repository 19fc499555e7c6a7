#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks what a packager ships:
# exactly the bundle's four files, the tool, its manual, the PipeWire
# configuration and the Slurm array script; a library that exports its two entry points only and needs
# nothing but the C and C++ runtimes; and an installed tool that finds the
# installed plug-in in its own prefix.
set -u
build="$1"
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR="$dest" cmake --install "$build" --prefix /opt/quietan-test >/dev/null || fail "cmake --install failed"
expected="/opt/quietan-test/bin/quietan-render
/opt/quietan-test/lib/lv2/quietan.lv2/manifest.ttl
/opt/quietan-test/lib/lv2/quietan.lv2/presets.ttl
/opt/quietan-test/lib/lv2/quietan.lv2/quietan.so
/opt/quietan-test/lib/lv2/quietan.lv2/quietan.ttl
/opt/quietan-test/share/man/man1/quietan-render.1
/opt/quietan-test/share/quietan/pipewire/quietan-leveler.conf
/opt/quietan-test/share/quietan/slurm/quietan-array.sbatch"
installed=$(cd "$dest" && find . \( -type f -o -type l \) | sed 's|^\.||' | sort)
[ "$installed" = "$expected" ] || fail "installed files differ:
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
echo "installed as expected"
