#!/usr/bin/env bash
# Runs a compression job on every corpus PDF at levels 0, 1 and 2 (and loads
# each output again) under a memory checker, and reports leaks and invalid
# accesses.
#
#   fuzz/leak_check.sh [lsan|valgrind|both] [PDF...]
#
# lsan:     clang AddressSanitizer + LeakSanitizer build of corpus_job
#           (fast; default corpus: corpus/*.pdf and corpus/generated/*.pdf).
# valgrind: memcheck on an uninstrumented -O1 build; one valgrind process
#           per file (default corpus: corpus/*.pdf; the generated files are
#           large images that take many minutes under memcheck, name them
#           explicitly to include them).
# Exit status 0 when no checker reported anything.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
shared="${RK_SHARED_DIR:-$root/tests/data}"
mode="${1:-both}"
shift || true
logs="$root/build/leak-check"
mkdir -p "$logs"
status=0

files_lsan=("$@")
files_vg=("$@")
if [ $# -eq 0 ]; then
  files_lsan=("$shared"/corpus/*.pdf "$shared"/corpus/generated/*.pdf)
  files_vg=("$shared"/corpus/*.pdf)
fi

if [ "$mode" = lsan ] || [ "$mode" = both ]; then
  b="$root/build/fuzz-lsan"
  CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$b" -DRK_FUZZ_ENGINE=OFF -DRK_FUZZ_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build "$b" -j2 --target corpus_job >/dev/null || exit 1
  echo "== LeakSanitizer: ${#files_lsan[@]} files x levels 0,1,2 (log: $logs/lsan.log)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$b/corpus_job" --levels 0,1,2 "${files_lsan[@]}" >"$logs/lsan.log" 2>&1
  rc=$?
  grep -c ' ok (' "$logs/lsan.log" | sed 's/^/jobs succeeded: /'
  grep -c ' failed (' "$logs/lsan.log" | sed 's/^/jobs refused:   /'
  if [ $rc -ne 0 ] || grep -q 'ERROR: \(Address\|Leak\)Sanitizer\|runtime error' "$logs/lsan.log"; then
    echo "LeakSanitizer/AddressSanitizer: FINDINGS (exit $rc)"
    grep -A12 'ERROR: \(Address\|Leak\)Sanitizer\|runtime error' "$logs/lsan.log" | head -60
    status=1
  else
    echo "LeakSanitizer/AddressSanitizer: clean"
  fi
fi

if [ "$mode" = valgrind ] || [ "$mode" = both ]; then
  b="$root/build/fuzz-plain"
  cmake -S "$here" -B "$b" -DRK_FUZZ_ENGINE=OFF -DRK_FUZZ_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS=-O1 >/dev/null && cmake --build "$b" -j2 --target corpus_job >/dev/null || exit 1
  echo "== valgrind memcheck: ${#files_vg[@]} files x levels 0,1,2 (logs: $logs/vg-*.log)"
  bad=0
  for f in "${files_vg[@]}"; do
    n=$(basename "$f" .pdf)
    valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible \
      --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 \
      "$b/corpus_job" --levels 0,1,2 "$f" >"$logs/vg-$n.log" 2>&1
    rc=$?
    summary=$(grep -h 'ERROR SUMMARY' "$logs/vg-$n.log" | sed 's/==[0-9]*== //')
    printf '%-45s exit %-3s %s\n' "$n" "$rc" "$summary"
    [ $rc -ne 0 ] && bad=$((bad + 1))
  done
  if [ $bad -ne 0 ]; then
    echo "valgrind: FINDINGS in $bad file(s)"
    status=1
  else
    echo "valgrind: clean"
  fi
fi
exit $status
