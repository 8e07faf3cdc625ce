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


def _page_images(path, tmp, tag, renderer):
    """Every page of path drawn at 72 dpi in RGB by poppler or mupdf."""
    from PIL import Image
    prefix = os.path.join(tmp, "%s-%s" % (tag, renderer))
    if renderer == "poppler":
        subprocess.run(["pdftoppm", "-r", "72", "-png", path, prefix], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    else:
        subprocess.run(["mutool", "draw", "-q", "-r", "72", "-c", "rgb", "-o", prefix + "-%d.png", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    files = [f for f in os.listdir(tmp) if f.startswith(os.path.basename(prefix) + "-") and f.endswith(".png")]
    files.sort(key=lambda f: int(f[len(os.path.basename(prefix)) + 1:-4]))
    return [Image.open(os.path.join(tmp, f)).convert("RGB") for f in files]


def _psnr(a, b):
    import math
    from PIL import ImageChops, ImageStat
    if a.size != b.size:
        b = b.resize(a.size)
    rms = ImageStat.Stat(ImageChops.difference(a, b)).rms
    mse = sum(x * x for x in rms) / len(rms)
    return 99.0 if mse == 0 else 10 * math.log10(255.0 * 255.0 / mse)


def page_psnr(original, output):
    """The lowest PSNR (dB) of any page of output against the same page of
    original, drawn at 72 dpi by poppler and by mupdf: {renderer: dB}, None
    for a renderer that draws no page of the input (or a different count)."""
    import tempfile
    result = {}
    with tempfile.TemporaryDirectory() as tmp:
        for r in ("poppler", "mupdf"):
            a = _page_images(original, tmp, "in", r)
            b = _page_images(output, tmp, "out", r)
            result[r] = min(_psnr(x, y) for x, y in zip(a, b)) if a and len(a) == len(b) else None
    return result


def _image_means(path, tmp, tag):
    """Mean colour of each image of path as pdfimages writes it (PNG), in
    the order pdfimages lists them: (mode, per-channel means)."""
    from PIL import Image, ImageStat
    prefix = os.path.join(tmp, tag)
    subprocess.run(["pdfimages", "-png", path, prefix], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    files = sorted(f for f in os.listdir(tmp) if f.startswith(tag + "-") and f.endswith(".png"))
    out = []
    for f in files:
        im = Image.open(os.path.join(tmp, f))
        out.append((im.mode, ImageStat.Stat(im).mean))
    return out


def colour_shift(original, output):
    """The largest difference, in percent of full scale, between the mean of
    a channel of an image of original and of the same image of output (by
    pdfimages' order, where both list the same count in the same modes);
    None when the images cannot be paired."""
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        a = _image_means(original, tmp, "in")
        b = _image_means(output, tmp, "out")
    if not a or len(a) != len(b) or any(x[0] != y[0] for x, y in zip(a, b)):
        return None
    return max(abs(p - q) / 255.0 * 100 for x, y in zip(a, b) for p, q in zip(x[1], y[1]))
