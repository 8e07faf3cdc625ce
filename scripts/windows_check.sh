#!/usr/bin/env bash
# Cross-builds the DLL and the command-line tool for 64-bit Windows with
# mingw-w64, runs the C interface test and the corpus job under Wine, and
# compares every output byte for byte with the Linux build's. Exits non-zero
# on any difference or failure.
#
#   bash scripts/windows_check.sh            (installs what it needs with apt-get)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

need="g++-mingw-w64-x86-64 wine64 cmake g++ make"
missing=""
for p in $need; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing >/dev/null
fi
wine=$(command -v wine64 || command -v wine || ls /usr/lib/wine/wine64 2>/dev/null || true)
[ -n "$wine" ] || { echo "wine64 not found"; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)

echo "== Windows build (mingw-w64) =="
cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DRK_BUILD_TESTS=OFF -DRK_BUILD_BENCH=OFF >/dev/null
cmake --build build/win -j"$jobs" --target rk_pdfcompress pdfcompress
x86_64-w64-mingw32-gcc-posix -std=c99 -Iinclude -o build/win/c_api_test.exe tests/c_api/c_api_test.c \
  -Lbuild/win -lrk_pdfcompress
# The Linux side: an existing optimised build (RK_LINUX_BUILD, as the test
# script passes it) or a fresh one.
lin_build=${RK_LINUX_BUILD:-build/lin}
if [ ! -x "$lin_build/tools/pdfcompress" ]; then
  echo "== Linux build =="
  cmake -S . -B "$lin_build" -DCMAKE_BUILD_TYPE=Release -DRK_BUILD_TESTS=OFF -DRK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$lin_build" -j"$jobs" --target pdfcompress
fi

export WINEPREFIX="$root/build/win/wineprefix" WINEDEBUG=-all WINEPATH="$root/build/win"
cp build/win/librk_pdfcompress.dll build/win/tools/ 2>/dev/null || cp build/win/*.dll build/win/tools/

echo "== C interface test under Wine =="
(cd build/win && "$wine" c_api_test.exe)

echo "== corpus job: Windows and Linux outputs compared =="
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail=0 same=0
for f in tests/data/corpus/*.pdf tests/data/corpus/generated/*.pdf; do
  b=$(basename "$f" .pdf)
  for mode in classic modern; do
    for level in 0 1 2; do
      opts="-l $level"; [ $mode = classic ] && opts="$opts --classic"
      lin="$out/$b.$mode.$level.lin.pdf" win="$out/$b.$mode.$level.win.pdf"
      lrc=0; wrc=0
      "$lin_build"/tools/pdfcompress $opts "$f" "$lin" >/dev/null 2>&1 || lrc=$?
      "$wine" build/win/tools/pdfcompress.exe $opts "$f" "$win" >/dev/null 2>"$out/err" || wrc=$?
      if [ "$lrc" != "$wrc" ] || { [ "$lrc" = 0 ] && ! cmp -s "$lin" "$win"; }; then
        # Wine itself fails now and then under load (seen once in several
        # hundred runs, not reproducible): the Windows side runs once more,
        # and only a second disagreement counts.
        echo "retrying under Wine: $f $mode level $level (status $wrc: $(head -c 300 "$out/err"))"
        wrc=0
        "$wine" build/win/tools/pdfcompress.exe $opts "$f" "$win" >/dev/null 2>"$out/err" || wrc=$?
      fi
      if [ "$lrc" != "$wrc" ]; then
        echo "DIFFERENT STATUS $f $mode level $level: linux $lrc, windows $wrc: $(head -c 300 "$out/err")"; fail=1
      elif [ "$lrc" = 0 ] && ! cmp -s "$lin" "$win"; then
        echo "DIFFERENT BYTES $f $mode level $level"; fail=1
      else
        same=$((same + 1))
      fi
    done
  done
done
echo "$same runs identical"
[ $fail = 0 ] && echo "windows check passed" || { echo "windows check FAILED"; exit 1; }
