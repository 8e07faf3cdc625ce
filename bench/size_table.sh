#!/usr/bin/env bash
# Output sizes of every corpus file at levels 0, 1 and 2 beside two peers:
# ghostscript's pdfwrite with /ebook settings and qpdf recompressing Flate at
# level 9 with object streams. Sizes in bytes; "-" where a program failed.
#
# usage: bench/size_table.sh [build-dir] [corpus-dir]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/rel}
corpus=${2:-tests/data/corpus}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cmake --build "$build" -j2 --target rk_pdfcompress >/dev/null || exit 1

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A minimal host: compress one file at one level.
cat > "$tmp/host.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
#include "rk_pdfcompress.h"
int main(int argc, char **argv)
{
    if (argc != 4) return 2;
    if (pdfcompress_file(argv[1], argv[2], atoi(argv[3])) != 0) {
        fprintf(stderr, "%s\n", pdfcompress_last_error());
        return 1;
    }
    return 0;
}
C
cc -O2 -Iinclude "$tmp/host.c" -L"$build" -lrk_pdfcompress -Wl,-rpath,"$PWD/$build" -o "$tmp/host" || exit 1

size_of() { if [ -s "$1" ]; then stat -c %s "$1"; else echo -; fi; }

printf '%-40s %10s %10s %10s %10s %10s %10s\n' file input level0 level1 level2 gs-ebook qpdf-9
for f in "$corpus"/*.pdf "$corpus"/generated/*.pdf; do
    [ -f "$f" ] || continue
    row=()
    for level in 0 1 2; do
        out="$tmp/l$level.pdf"; rm -f "$out"
        "$tmp/host" "$f" "$out" "$level" 2>/dev/null || rm -f "$out"
        row+=("$(size_of "$out")")
    done
    rm -f "$tmp/gs.pdf" "$tmp/q.pdf"
    gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook \
        -sOutputFile="$tmp/gs.pdf" "$f" >/dev/null 2>&1 || rm -f "$tmp/gs.pdf"
    qpdf --recompress-flate --compression-level=9 --object-streams=generate "$f" "$tmp/q.pdf" \
        >/dev/null 2>&1
    [ $? -le 3 ] || rm -f "$tmp/q.pdf"
    name=${f#"$corpus"/}
    printf '%-40s %10s %10s %10s %10s %10s %10s\n' "$name" "$(size_of "$f")" "${row[@]}" \
        "$(size_of "$tmp/gs.pdf")" "$(size_of "$tmp/q.pdf")"
done
