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


def page_count(path):
    """Pages of path as qpdf counts them (0 when it cannot)."""
    p = subprocess.run(["qpdf", "--show-npages", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.strip()
    return int(out) if p.returncode in (0, 3) and out.isdigit() else 0


def _render(path, tmp, tag, pages):
    """The first pages of path drawn by mutool at 24 dpi, as greyscale
    images (PIL); an empty list when nothing can be drawn."""
    from PIL import Image
    pattern = os.path.join(tmp, tag + "-%d.png")
    subprocess.run(["mutool", "draw", "-q", "-r", "24", "-c", "gray", "-o", pattern, path, "1-%d" % pages],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    images = []
    for i in range(1, pages + 1):
        f = pattern % i
        if os.path.exists(f):
            images.append(Image.open(f).convert("L"))
    return images


def _blank(image):
    lo, hi = image.getextrema()
    return lo == 255


def intact(original, output, pages=3):
    """Whether output still holds its input's pages: qpdf counts its pages
    (as many as the input's, when qpdf can count those), and mutool draws
    them at low resolution without losing the content of the input (pages
    drawn all white where the input's are not, or an all-white output of
    an input whose pages no reader can draw). A peer that writes an empty
    page for a file it could not read is not credited with a small file."""
    import tempfile
    n_out = page_count(output)
    if n_out == 0:
        return False
    n_in = page_count(original)
    if n_in and n_out != n_in:
        return False
    with tempfile.TemporaryDirectory() as tmp:
        out_pages = _render(output, tmp, "out", pages)
        if not out_pages or not all(_blank(p) for p in out_pages):
            return True
        in_pages = _render(original, tmp, "in", pages)
        # Every drawn page of the output is white: fine only where the
        # input's pages are white too.
        return bool(in_pages) and all(_blank(p) for p in in_pages)
