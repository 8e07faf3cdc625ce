#!/usr/bin/env bash
# Install what the tests need, then build and run every test twice: an
# optimised build and an AddressSanitizer + UndefinedBehaviorSanitizer build;
# then the threaded tests under ThreadSanitizer, and the Windows build under
# Wine against the optimised one. Any failing test or sanitizer report fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."

need_pkgs="cmake g++ make libgtest-dev libbenchmark-dev zlib1g-dev libdeflate-dev libjpeg-dev libpng-dev
  qpdf poppler-utils mupdf-tools binutils python3 python3-pikepdf python3-pil python3-pytest python3-distributed pkg-config"
missing=""
for p in $need_pkgs; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing >/dev/null
fi

jobs=$(nproc 2>/dev/null || echo 2)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DRK_BUILD_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

echo "== optimised build =="
run_build build/release -DRK_ALLOC_FAIL=ON
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
run_build build/asan -DRK_SANITIZE=ON -DRK_BUILD_BENCH=OFF -DRK_ALLOC_FAIL=ON
echo "== ThreadSanitizer build (the threaded tests) =="
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Release -DRK_TSAN=ON -DRK_BUILD_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs" --target unit_tests
RK_TEST_QUICK=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/unit_tests \
  --gtest_filter='CtxApi.ManyThreads*:CtxApi.CancelAtEvery*:CtxApi.ThreadCount*:FlateThreads*:DeflateEffort.ChunkThreads*'
echo "== Windows build (mingw-w64) under Wine, outputs compared with Linux =="
RK_LINUX_BUILD=build/release bash scripts/windows_check.sh
