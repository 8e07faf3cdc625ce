#!/usr/bin/python3
"""Output sizes and whole-job times of pdfcompress beside lossless peers.

Usage: bench/size_vs_peers.py --bin PDFCOMPRESS [--ours-args ARGS] [FILE-OR-DIR...]
       (default inputs: tests/data/corpus and tests/data/corpus/generated)

Each tool runs on each file in turn, one process at a time, in one run:
  ours    pdfcompress ARGS IN OUT          (default ARGS: --lossless)
  qpdf    qpdf --recompress-flate --compression-level=9 --object-streams=generate IN OUT
  mutool  mutool clean -gggz IN OUT
A failed run, or an output that qpdf cannot count pages of, counts as the
input's size (a broken file saves nothing). Prints one row per file, then
the sums, the size ratio of each tool (sum of outputs / sum of inputs), the
number of outputs larger than their input, total seconds, and our ratios
against each peer.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

from bench_inputs import pdf_files, readable


def run(cmd, out, size_in):
    if os.path.exists(out):
        os.remove(out)
    t0 = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dt = time.perf_counter() - t0
    ok = p.returncode in (0, 3) and os.path.exists(out) and readable(out)
    return (os.path.getsize(out) if ok else size_in), dt, ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--ours-args", default="--lossless")
    ap.add_argument("inputs", nargs="*")
    args = ap.parse_args()
    files = pdf_files(args.inputs)
    tools = {
        "ours": lambda i, o: [args.bin] + args.ours_args.split() + [i, o],
        "qpdf": lambda i, o: ["qpdf", "--recompress-flate", "--compression-level=9", "--object-streams=generate", i, o],
        "mutool": lambda i, o: ["mutool", "clean", "-gggz", i, o],
    }
    tot_in = 0
    tot = {k: 0 for k in tools}
    secs = {k: 0.0 for k in tools}
    larger = {k: 0 for k in tools}
    with tempfile.TemporaryDirectory() as tmp:
        print("%-40s %10s %10s %10s %10s" % ("file", "input", "ours", "qpdf", "mutool"))
        for f in files:
            if not readable(f):
                continue  # qpdf cannot open it (encrypted, damaged): not comparable
            size_in = os.path.getsize(f)
            tot_in += size_in
            row = []
            for k, cmd in tools.items():
                out = os.path.join(tmp, k + ".pdf")
                size, dt, _ = run(cmd(f, out), out, size_in)
                tot[k] += size
                secs[k] += dt
                larger[k] += size > size_in
                row.append(size)
            print("%-40s %10d %10d %10d %10d" % (os.path.basename(f)[:40], size_in, *row))
    print()
    print("%-10s %14s %8s %8s %10s" % ("tool", "sum of outputs", "ratio", "larger", "seconds"))
    for k in tools:
        print("%-10s %14d %8.3f %8d %10.2f" % (k, tot[k], tot[k] / tot_in, larger[k], secs[k]))
    print("inputs     %14d" % tot_in)
    print("ours/qpdf size %.3f, time %.3f; ours/mutool size %.3f, time %.3f" %
          (tot["ours"] / tot["qpdf"], secs["ours"] / secs["qpdf"], tot["ours"] / tot["mutool"],
           secs["ours"] / secs["mutool"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
