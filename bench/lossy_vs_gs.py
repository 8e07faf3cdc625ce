#!/usr/bin/python3
"""Lossy output sizes of pdfcompress beside Ghostscript's /ebook settings.

Usage: bench/lossy_vs_gs.py --bin PDFCOMPRESS [--dpi N] [FILE-OR-DIR...]
       (default inputs: tests/data/corpus and tests/data/corpus/generated)

Each run, one process at a time, on each file:
  ours-dpi  pdfcompress -l 1 --dpi N IN OUT      (default N: 150)
  gs-ebook  gs -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook -o OUT IN   (when gs is installed)
  ours-l1   pdfcompress -l 1 IN OUT
With --fidelity, each ours-dpi output is also drawn by poppler and mupdf at
72 dpi beside its input (lowest page PSNR per renderer) and its images'
mean colours compared with the input's (pdfimages, in order).
A failed run, or an output that is not intact (bench_inputs.intact: qpdf
counts its pages, as many as the input's, and they do not draw blank where
the input's content is), counts as the input's size. Prints one row per file, then the totals, each tool's
ratio (sum of outputs / sum of inputs), its failures and its seconds.
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time

from bench_inputs import colour_shift, intact, page_psnr, pdf_files


def run(cmd, original, out, size_in):
    if os.path.exists(out):
        os.remove(out)
    t0 = time.perf_counter()
    try:
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        rc = p.returncode
    except subprocess.TimeoutExpired:
        rc = -1
    dt = time.perf_counter() - t0
    ok = rc in (0, 3) and os.path.exists(out) and intact(original, out)
    return (os.path.getsize(out) if ok else size_in), dt, ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--dpi", type=int, default=150)
    ap.add_argument("--fidelity", action="store_true",
                    help="also check each ours-dpi output against its input: the lowest page PSNR "
                         "drawn by poppler and by mupdf at 72 dpi, and the largest shift of an "
                         "image's mean colour")
    ap.add_argument("inputs", nargs="*")
    args = ap.parse_args()
    files = pdf_files(args.inputs)
    tools = [("ours-dpi", lambda i, o: [args.bin, "-l", "1", "--dpi", str(args.dpi), i, o])]
    if shutil.which("gs"):
        tools.append(("gs-ebook", lambda i, o: ["gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite",
                                                "-dPDFSETTINGS=/ebook", "-o", o, i]))
    else:
        print("gs not installed: Ghostscript column left out")
    tools.append(("ours-l1", lambda i, o: [args.bin, "-l", "1", i, o]))
    totals = {name: [0, 0.0, 0] for name, _ in tools}
    fidelity = []
    total_in = 0
    print("%-48s %12s" % ("file", "input") + "".join(" %12s" % n for n, _ in tools))
    with tempfile.TemporaryDirectory() as tmp:
        for f in files:
            size_in = os.path.getsize(f)
            total_in += size_in
            row = "%-48s %12d" % (os.path.basename(f)[:48], size_in)
            for name, cmd in tools:
                out = os.path.join(tmp, name + ".pdf")
                size, dt, ok = run(cmd(f, out), f, out, size_in)
                if args.fidelity and name == "ours-dpi" and ok:
                    fidelity.append((os.path.basename(f), page_psnr(f, out), colour_shift(f, out)))
                t = totals[name]
                t[0] += size
                t[1] += dt
                t[2] += 0 if ok else 1
                row += " %12d%s" % (size, "" if ok else "!")
            print(row)
    print("%-48s %12d" % ("total", total_in) + "".join(" %12d" % totals[n][0] for n, _ in tools))
    for name, _ in tools:
        size, secs, failed = totals[name]
        print("%-9s ratio %.4f  failures %d  seconds %.1f" % (name, size / total_in if total_in else 0, failed, secs))
    print("(! marks a failed run, counted at the input's size)")
    if args.fidelity:
        print()
        print("ours-dpi against its input: lowest page PSNR at 72 dpi (dB), largest image mean-colour shift (%)")
        print("%-48s %9s %9s %9s" % ("file", "poppler", "mupdf", "colour"))
        low, worst = 0, 0.0
        fmt = lambda v, f: "-" if v is None else f % v
        for name, ps, shift in fidelity:
            print("%-48s %9s %9s %9s" % (name[:48], fmt(ps["poppler"], "%.1f"), fmt(ps["mupdf"], "%.1f"),
                                         fmt(shift, "%.2f")))
            low += sum(1 for v in ps.values() if v is not None and v < 30)
            worst = max(worst, shift or 0.0)
        print("files with a page under 30 dB (per renderer): %d; largest colour shift %.2f %%" % (low, worst))


if __name__ == "__main__":
    main()
