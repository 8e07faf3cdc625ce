#!/usr/bin/env bash
# Whole-job time and peak resident memory of `pdfcompress IN OUT` against
# `qpdf --object-streams=disable IN OUT` (a peer that also rewrites a file
# with a classic cross-reference table), each the best of RUNS runs.
#
# Usage: bench/job_vs_qpdf.sh [BUILD_DIR] [FILE...]
#   BUILD_DIR defaults to build/rel (it must hold tools/pdfcompress);
#   FILEs default to two corpus files: the 117-page unfiltered text document
#   and the optimised original it was made from.
# Needs GNU time (/usr/bin/time) and qpdf.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/rel}
shift || true
tool=$build/tools/pdfcompress
runs=${RUNS:-5}
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  files=(tests/data/corpus/generated/text-uncompressed-117p.pdf tests/data/corpus/GeoTopo-komprimiert.pdf)
fi
[ -x "$tool" ] || { echo "missing $tool (cmake --build $build --target pdfcompress)" >&2; exit 1; }
command -v qpdf >/dev/null || { echo "missing qpdf" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (apt-get install time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# best wall seconds and best peak RSS (KiB) over $runs runs of "$@"
measure() {
  local best_t= best_m=
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e %M' -o "$work/t" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }
    read -r t m < "$work/t"
    if [ -z "$best_t" ] || awk "BEGIN{exit !($t < $best_t)}"; then best_t=$t; fi
    if [ -z "$best_m" ] || [ "$m" -lt "$best_m" ]; then best_m=$m; fi
  done
  echo "$best_t $best_m"
}

printf '%-34s %9s %9s %7s %10s %10s %7s %10s %10s\n' file ours_s qpdf_s t_ratio ours_KiB qpdf_KiB m_ratio ours_out qpdf_out
for f in "${files[@]}"; do
  read -r ot om < <(measure "$tool" "$f" "$work/ours.pdf")
  read -r qt qm < <(measure qpdf --object-streams=disable "$f" "$work/qpdf.pdf")
  printf '%-34s %9s %9s %7.2f %10s %10s %7.2f %10s %10s\n' "$(basename "$f")" "$ot" "$qt" \
    "$(awk "BEGIN{print ($qt > 0) ? $ot / $qt : 0}")" "$om" "$qm" "$(awk "BEGIN{print $om / $qm}")" \
    "$(stat -c %s "$work/ours.pdf")" "$(stat -c %s "$work/qpdf.pdf")"
done
