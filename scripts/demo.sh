#!/usr/bin/env bash
# The main job: build the library and its command-line host, make the sample
# document and compress it at level 1, printing the statistics line.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq cmake g++ make >/dev/null
fi
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DRK_BUILD_TESTS=OFF -DRK_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
mkdir -p build/demo/out
./build/demo/examples/make_sample build/demo/out/sample.pdf
./build/demo/tools/pdfcompress -l 1 build/demo/out/sample.pdf build/demo/out/sample.small.pdf
echo "compressed copy: build/demo/out/sample.small.pdf"
