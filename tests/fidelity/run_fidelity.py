#!/usr/bin/python3
"""Runs the compressor on a set of PDFs at several levels and checks every
output against its input with check_fidelity.py.

Usage:
  run_fidelity.py --bin PDFCOMPRESS [--levels 0,1,2] [--jobs N] [--opts "ARGS"]
                  (--fixtures | FILE-OR-DIR...)

--fixtures writes the crafted fault files (make_fault_pdfs.py) into a
temporary folder and checks those. A directory operand stands for every
*.pdf in it (not recursive). An input the compressor refuses is listed with
its message and is not a failure: a refusal loses nothing. Exit status 1
when any output fails the check, 77 when an operand does not exist.
"""

import argparse
import concurrent.futures as cf
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PY = sys.executable

# Where an oracle reads a fixture differently from every other reader, the
# problems it reports there are expected. value-glued-to-endobj: qpdf reads
# "69endobj" as one token (a string), so its view of the input has the
# wrong /Length; poppler and mupdf (and the text check) read 69.
# pages-ref-missing, catalog-without-pages: the catalog leads to no page
# tree, so qpdf, poppler and mupdf open the input with no page; the job
# lists the two page objects under a new page tree. unreadablemetadata (the
# corpus file whose /Pages node was lost): qpdf and mupdf find no page and
# poppler four blank ones without text; the job lists the three page objects
# left, with their text.
EXPECTED = {
    "value-glued-to-endobj": ["obj 4 0: decoded data changed"],
    "pages-ref-missing": ["pages: 0 became 2"],
    "catalog-without-pages": ["pages: 0 became 2"],
    "unreadablemetadata": ["pages: 0 became 3", "text: page text differs"],
}


def check_one(args, src, level, outdir):
    name = os.path.splitext(os.path.basename(src))[0]
    dst = os.path.join(outdir, "%s.l%d.pdf" % (name, level))
    cmd = [args.bin] + (args.opts.split() if args.opts else []) + ["-l", str(level), src, dst]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    if p.returncode != 0:
        return {"file": src, "level": level, "refused": p.stderr.decode("utf-8", "replace").strip()}
    c = subprocess.run([PY, os.path.join(HERE, "check_fidelity.py"), "--lossy", src, dst],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900)
    try:
        res = json.loads(c.stdout.decode())
    except Exception:
        res = {"ok": False, "problems": ["checker failed: %s" % c.stderr.decode()[-300:]]}
    allowed = EXPECTED.get(name, [])
    problems = [x for x in res.get("problems", []) if not any(x.startswith(a) for a in allowed)]
    return {"file": src, "level": level, "problems": problems, "objects": res.get("objects", 0)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--levels", default="0,1,2")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--opts", default="")
    ap.add_argument("--fixtures", action="store_true")
    ap.add_argument("inputs", nargs="*")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        files = []
        if args.fixtures:
            fx = os.path.join(tmp, "fixtures")
            subprocess.run([PY, os.path.join(HERE, "make_fault_pdfs.py"), fx], check=True,
                           stdout=subprocess.DEVNULL)
            files += sorted(os.path.join(fx, f) for f in os.listdir(fx) if f.endswith(".pdf"))
        missing = [i for i in args.inputs if not os.path.exists(i)]
        if missing:
            print("skipped: needs %s (the shared corpus beside the repository)" % ", ".join(missing))
            return 77
        for i in args.inputs:
            if os.path.isdir(i):
                files += sorted(os.path.join(i, f) for f in os.listdir(i) if f.endswith(".pdf"))
            else:
                files.append(i)
        if not files:
            print("no input files")
            return 1
        levels = [int(x) for x in args.levels.split(",")]
        outdir = os.path.join(tmp, "out")
        os.makedirs(outdir)
        work = [(f, l) for f in files for l in levels]
        bad = refused = 0
        with cf.ThreadPoolExecutor(max_workers=args.jobs) as ex:
            for r in ex.map(lambda w: check_one(args, w[0], w[1], outdir), work):
                tag = "%s -l %d" % (os.path.basename(r["file"]), r["level"])
                if "refused" in r:
                    refused += 1
                    print("%-50s refused: %s" % (tag, r["refused"][:120]))
                elif r["problems"]:
                    bad += 1
                    print("%-50s LOSS: %s" % (tag, "; ".join(r["problems"])[:600]))
                else:
                    print("%-50s ok (%d objects)" % (tag, r["objects"]))
        print("SUMMARY: %d runs, %d with losses, %d refused" % (len(work), bad, refused))
        return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
