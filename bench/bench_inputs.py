"""What the whole-job bench scripts share: the input files and the output check."""

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_ROOTS = [os.path.join(HERE, "../tests/data/corpus"), os.path.join(HERE, "../tests/data/corpus/generated")]


def pdf_files(paths):
    """The PDFs named by paths (files, or folders read one level deep); the
    corpus and its generated files when paths is empty."""
    files = []
    for r in paths or DEFAULT_ROOTS:
        if os.path.isdir(r):
            files += sorted(os.path.join(r, f) for f in os.listdir(r) if f.lower().endswith(".pdf"))
        elif os.path.isfile(r):
            files.append(r)
    return files


def readable(path):
    """qpdf counts at least one page in path."""
    p = subprocess.run(["qpdf", "--show-npages", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p.returncode in (0, 3) and p.stdout.strip().isdigit() and int(p.stdout) > 0
