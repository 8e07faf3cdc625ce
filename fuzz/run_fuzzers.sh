#!/usr/bin/env bash
# Builds every fuzz target with clang-14 + libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 600), at
# most JOBS at a time (default 2), then prints a table: target, runs,
# executions, time given, slowest single input (seconds, from replaying the
# grown corpus without the fuzzing engine), findings.
#
#   fuzz/run_fuzzers.sh [SECONDS] [TARGET...]
#   JOBS=1 fuzz/run_fuzzers.sh 60 fuzz_inflate fuzz_lzw
#
# Work folders live in build/fuzz (corpora grown by the fuzzers, logs,
# artifacts). A crash or leak input is copied into
# fuzz/regressions/<target>/ and the target is started again for the time
# that is left (at most 4 restarts); timeouts and out-of-memory inputs stay
# in build/fuzz/artifacts/<target>/ for a look by hand.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${BUILD_DIR:-$root/build/fuzz}"
secs="${1:-600}"
shift || true
jobs="${JOBS:-2}"
shared="${RK_SHARED_DIR:-$root/tests/data}"

# The targets whose inputs reach most of the library go first.
all_targets="fuzz_job fuzz_load fuzz_jpeg_decode fuzz_png_decode fuzz_decode_stream fuzz_inflate
  fuzz_ko_inflate fuzz_lzw fuzz_rewrite_dict fuzz_dict_text fuzz_deflate_roundtrip fuzz_jpeg_roundtrip"
targets="${*:-$all_targets}"

CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
mkdir -p "$build/logs"
built=""
for t in $targets; do
  if cmake --build "$build" -j2 --target "$t" >"$build/logs/$t.build.log" 2>&1; then
    built="$built $t"
  else
    echo "build of $t failed (see $build/logs/$t.build.log)"
  fi
done

# Per-target settings: largest input, dictionary, extra corpus folders.
max_len() {
  case $1 in
    fuzz_job|fuzz_load) echo 65536 ;;
    fuzz_deflate_roundtrip) echo 131072 ;;
    fuzz_inflate|fuzz_ko_inflate) echo 65536 ;;
    fuzz_rewrite_dict|fuzz_dict_text) echo 4096 ;;
    fuzz_jpeg_roundtrip) echo 8192 ;;
    *) echo 32768 ;;
  esac
}
dict_for() {
  case $1 in
    fuzz_job|fuzz_load|fuzz_decode_stream|fuzz_rewrite_dict|fuzz_dict_text) echo "-dict=$here/dicts/pdf.dict" ;;
    fuzz_jpeg_decode) echo "-dict=$here/dicts/jpeg.dict" ;;
    fuzz_png_decode) echo "-dict=$here/dicts/png.dict" ;;
  esac
}
extra_corpus() {
  case $1 in
    fuzz_png_decode) [ -d "$shared/pngsuite" ] && echo "$shared/pngsuite" ;;
  esac
}

run_target() {
  local t=$1 start now left restarts=0 log
  local corpus="$build/corpus/$t" art="$build/artifacts/$t" reg="$here/regressions/$t"
  mkdir -p "$corpus" "$art"
  : >"$build/logs/$t.fuzz.log"
  start=$(date +%s)
  while :; do
    now=$(date +%s)
    left=$((secs - (now - start)))
    [ "$left" -lt 5 ] && break
    log="$build/logs/$t.run$restarts.log"
    FUZZ_TMPDIR="${FUZZ_TMPDIR:-}" \
    ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:${ASAN_OPTIONS_EXTRA:-}" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "$build/$t" "$corpus" "$here/seeds/$t" $(extra_corpus "$t") \
        -max_total_time="$left" -max_len="$(max_len "$t")" $(dict_for "$t") \
        -timeout=30 -rss_limit_mb=3072 -malloc_limit_mb=3072 -print_final_stats=1 -report_slow_units=2 \
        -artifact_prefix="$art/" >"$log" 2>&1
    cat "$log" >>"$build/logs/$t.fuzz.log"
    # New crash or leak inputs become regression files.
    for f in "$art"/crash-* "$art"/leak-*; do
      [ -e "$f" ] || continue
      mkdir -p "$reg"
      [ -e "$reg/$(basename "$f")" ] || cp "$f" "$reg/"
    done
    if grep -q "^Done [0-9]* runs" "$log"; then break; fi
    restarts=$((restarts + 1))
    [ "$restarts" -gt 4 ] && break
  done
  echo $(( $(date +%s) - start )) >"$build/logs/$t.seconds"
  echo $((restarts + 1)) >"$build/logs/$t.runs"
}

echo "fuzzing$built for $secs s each, $jobs at a time, from $(date -u +%H:%M:%S) UTC"
running=0
for t in $built; do
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
# Scratch files of runs that stopped on a finding.
rm -f /dev/shm/rk_fuzz_* /tmp/rk_fuzz_* 2>/dev/null

# The slowest single input, measured by replaying each grown corpus with
# the plain driver build (same sanitizers, no fuzzing engine).
replay_build="$build-replay"
CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$replay_build" -DRK_FUZZ_ENGINE=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null 2>&1
for t in $built; do
  if cmake --build "$replay_build" -j2 --target "$t" >/dev/null 2>&1; then
    ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1" timeout "${REPLAY_LIMIT:-300}" \
      "$replay_build/$t" "$build/corpus/$t" "$here/seeds/$t" 2>/dev/null |
      sed -n 's/^replay: [0-9]* inputs, slowest \([0-9.]*\) s (\(.*\))$/\1 \2/p' >"$build/logs/$t.slowest"
  fi
done

printf '\n%-24s %5s %12s %8s %10s %9s  %s\n' target runs executions seconds slowest_s findings "artifacts (build/fuzz/artifacts/<target>)"
for t in $targets; do
  if [[ " $built " != *" $t "* ]]; then
    printf '%-24s %5s %12s %8s %10s %9s  %s\n' "$t" - - - - - "not built"
    continue
  fi
  log="$build/logs/$t.fuzz.log"
  # Executions: the final count of each run (stat line, else the last
  # status line of a run that stopped on a finding).
  execs=$(awk '
    /^stat::number_of_executed_units:/ { total += $2; have = 1; last = 0; next }
    /^#[0-9]+/ { n = substr($1, 2) + 0; last = n; next }
    /^==[0-9]+== ERROR|^SUMMARY|deadly signal|Test unit written/ { if (last) { total += last; last = 0 } }
    END { print total + 0 }' "$log")
  slowest=$(cut -d' ' -f1 "$build/logs/$t.slowest" 2>/dev/null)
  [ -n "$slowest" ] || slowest=$(grep -h '^stat::slowest_unit_time_sec' "$log" | awk '{ if ($2 > m) m = $2 } END { print m + 0 }')
  arts=$(ls "$build/artifacts/$t" 2>/dev/null | tr '\n' ' ')
  nfind=$(ls "$build/artifacts/$t" 2>/dev/null | grep -c . || true)
  printf '%-24s %5s %12s %8s %10s %9s  %s\n' "$t" "$(cat "$build/logs/$t.runs")" "$execs" \
    "$(cat "$build/logs/$t.seconds")" "$slowest" "$nfind" "$arts"
done
