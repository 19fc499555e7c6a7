#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs every test: a normal build, the Debian packages, one build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the threaded tests under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

jobs=$(nproc)
unset PLUGCORE_CAPTURE_CONSOLE_OUTPUT

echo "== normal build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIETAN_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== Debian packages (build-deb/)"
tests/debian_packages.sh build-deb "$jobs"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUIETAN_SANITIZE=ON -DQUIETAN_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE no-sanitizer

echo "== the plug-in alone: no tests, tools or benchmarks"
cmake -S . -B build-plugin -DQUIETAN_BUILD_TESTS=OFF -DQUIETAN_BUILD_TOOLS=OFF -DQUIETAN_BUILD_BENCH=OFF \
  -DQUIETAN_WERROR=ON >/dev/null
cmake --build build-plugin -j "$jobs"
test -s build-plugin/lv2/quietan.lv2/presets.ttl

echo "== ThreadSanitizer (threaded tests)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUIETAN_TSAN=ON -DQUIETAN_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target quietan quietan-render test_lv2_abi test_render_core test_render_batch
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -R 'Concurrent'

# Short, bounded fuzzing of the host boundary and of the tool's input path,
# from the corpus in the repository (new inputs go to a scratch folder).
if command -v clang++ >/dev/null 2>&1; then
  echo "== fuzzing (${QUIETAN_FUZZ_SECONDS:=30} s a target)"
  cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIETAN_FUZZ=ON \
    -DQUIETAN_BUILD_TESTS=OFF -DQUIETAN_BUILD_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_lv2_boundary fuzz_render_input
  for target in lv2_boundary render_input; do
    corpus=tests/fuzz/corpus/${target%%_*}
    scratch=$(mktemp -d)
    log=build-fuzz/fuzz_$target.log
    # No input of 8 KiB may make the code under test ask for half a gigabyte at once.
    if ! build-fuzz/tests/fuzz/fuzz_$target -max_total_time="$QUIETAN_FUZZ_SECONDS" -max_len=8192 \
        -malloc_limit_mb=512 -artifact_prefix=build-fuzz/ "$scratch" "$corpus" >"$log" 2>&1; then
      grep -v '^\[plugcore\]' "$log" | tail -40
      echo "fuzz_$target found a fault; the input is in build-fuzz/"
      rm -rf "$scratch"
      exit 1
    fi
    rm -rf "$scratch"
    grep -E '^Done [0-9]+ runs' "$log" | sed "s/^/fuzz_$target: /"
  done
else
  echo "== fuzzing skipped: clang++ is not installed"
fi
