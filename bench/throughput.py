#!/usr/bin/python3
"""Whole-job throughput of pdfcompress beside mutool and qpdf, in one run.

Usage: bench/throughput.py --bin PDFCOMPRESS [-l LEVEL] [-j N] [--rounds R] [FILE-OR-DIR...]
       (default inputs: tests/data/corpus and tests/data/corpus/generated;
        default N: the number of cores)

Rows, each over the same files, interleaved round by round (the best of R
rounds counts):
  ours -j 1   pdfcompress -l LEVEL -j 1 -o DIR FILES...   (one file at a time)
  ours -j N   pdfcompress -l LEVEL -j N -o DIR FILES...
  mutool xN   mutool clean -gggz IN OUT, N processes at a time
  qpdf xN     qpdf --object-streams=generate IN OUT, N processes at a time
For each: seconds, MB/s of input, output size in percent of the input, peak
resident memory (MB; ours: the batch process, the others: their largest
single process), and our throughput against each row.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

from bench_inputs import pdf_files


def inputs(paths):
    files = pdf_files(paths)
    # Distinct base names (the batch writes DIR/<base name>).
    seen, out = set(), []
    for f in files:
        b = os.path.basename(f)
        if b not in seen:
            seen.add(b)
            out.append(f)
    return out


def run_peak(cmd):
    """Runs cmd; the peak resident memory of that process, in KB."""
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(p.pid, 0)
    p.returncode = 0
    return usage.ru_maxrss


def run_ours(binary, level, jobs, files, outdir):
    """Seconds of one batch and the peak resident memory of its process (KB)."""
    start = time.perf_counter()
    peak = run_peak([binary, "-l", str(level), "-j", str(jobs), "-o", outdir] + files)
    return time.perf_counter() - start, peak


def run_each(cmd_of, files, outdir, jobs):
    """Seconds of the files run `jobs` processes at a time and the peak
    resident memory of the largest of those processes (KB)."""
    def one(f):
        return run_peak(cmd_of(f, os.path.join(outdir, os.path.basename(f))))
    start = time.perf_counter()
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        peaks = list(pool.map(one, files))
    return time.perf_counter() - start, max(peaks, default=0)


def out_size(outdir, files):
    total = 0
    for f in files:
        p = os.path.join(outdir, os.path.basename(f))
        total += os.path.getsize(p) if os.path.exists(p) else os.path.getsize(f)
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("-l", type=int, default=1)
    ap.add_argument("-j", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("inputs", nargs="*")
    a = ap.parse_args()
    files = inputs(a.inputs)
    if not files:
        print("no input files")
        return 77
    in_total = sum(os.path.getsize(f) for f in files)
    n = a.j
    rows = [("ours -j 1", lambda d: run_ours(a.bin, a.l, 1, files, d)),
            ("ours -j %d" % n, lambda d: run_ours(a.bin, a.l, n, files, d))]
    if shutil.which("mutool"):
        rows.append(("mutool x%d" % n, lambda d: run_each(lambda i, o: ["mutool", "clean", "-gggz", i, o], files, d, n)))
    if shutil.which("qpdf"):
        rows.append(("qpdf x%d" % n, lambda d: run_each(
            lambda i, o: ["qpdf", "--object-streams=generate", i, o], files, d, n)))
    best = {name: None for name, _ in rows}
    sizes, rss = {}, {}
    for _ in range(a.rounds):
        for name, fn in rows:
            with tempfile.TemporaryDirectory() as d:
                t, peak = fn(d)
                sizes[name] = out_size(d, files)
                rss[name] = max(rss.get(name, 0), peak)
                if best[name] is None or t < best[name]:
                    best[name] = t
    print("%d files, %.1f MB, level %d, %d cores" % (len(files), in_total / 1e6, a.l, os.cpu_count() or 0))
    print("%-12s %9s %9s %9s %12s" % ("", "seconds", "MB/s", "size %", "peak RSS MB"))
    for name, _ in rows:
        t = best[name]
        print("%-12s %9.2f %9.1f %9.1f %12.0f" % (name, t, in_total / 1e6 / t, 100.0 * sizes[name] / in_total,
                                                rss[name] / 1024.0))
    ours = best["ours -j %d" % n]
    for name, _ in rows[2:]:
        print("ours -j %d throughput / %s: %.2f x" % (n, name, best[name] / ours))
    largest = max(os.path.getsize(f) for f in files)
    print("largest input: %.1f MB (peak RSS bound of a batch, twice that plus 64 MB: %.1f MB)"
          % (largest / 1e6, (2 * largest + 64 * 1024 * 1024) / 1024.0 / 1024.0))
    print("(peak RSS: of the one batch process for ours, of the largest single process for the others)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
