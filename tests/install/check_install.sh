#!/usr/bin/env bash
# Installs the built project into a fresh prefix, then builds the consumer
# program against the installed tree twice, through find_package and through
# pkg-config, and runs both, and the installed command-line tool, on a PDF.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR PDF
set -euo pipefail
build=$1 src=$2 pdf=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(ls -d "$prefix"/lib* | head -1)
for f in include/rk_pdfcompress.h include/pdfcore.h include/ko_codecs.h bin/pdfcompress bin/pdfcore-info \
         share/man/man1/pdfcompress.1 share/man/man1/pdfcore-info.1; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
ls "$libdir"/librk_pdfcompress.so.0 >/dev/null   # the SOVERSION link

# find_package
cmake -S "$src/tests/install" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cm/consumer" "$pdf" "$work/a.pdf"

# pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -o "$work/pc" "$src/tests/install/consumer.c" $(pkg-config --cflags --libs rk_pdfcompress)
LD_LIBRARY_PATH="$libdir" "$work/pc" "$pdf" "$work/b.pdf"
cmp "$work/a.pdf" "$work/b.pdf"

# The installed tool finds its library by itself; its manual page is of
# the same version.
version=$("$prefix/bin/pdfcompress" --version | cut -d' ' -f2)
grep -q "\"rk_pdfcompress $version\"" "$prefix/share/man/man1/pdfcompress.1" ||
  { echo "the manual page is not of version $version"; exit 1; }
"$prefix/bin/pdfcompress" "$pdf" "$work/c.pdf" >/dev/null
echo "install tree ok"
