#!/usr/bin/python3
"""End-to-end check of JPEG images of every kind the decoder meets: each
crafted PDF holds one DCTDecode image covering its page; after the job at
each level the image stream is either byte-for-byte unchanged or the page
renders (pdftoppm) within 30 dB PSNR of the input's rendering.

Usage: jpeg_image_fidelity.py --bin PDFCOMPRESS [--levels 0,1,2] [--keep DIR]
Exit 0 when every case passes, 1 on a failure, 77 when PIL, pikepdf or
pdftoppm is missing.
"""

import argparse
import io
import math
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import pikepdf
    from PIL import Image
except ImportError:
    print("skipped: PIL and pikepdf are needed")
    sys.exit(77)

W, H = 160, 120
MIN_PSNR = 30.0


def photo(mode):
    """A smooth picture the levels' qualities keep well above 30 dB."""
    im = Image.new("RGB", (W, H))
    px = im.load()
    for y in range(H):
        for x in range(W):
            px[x, y] = tuple(int(128 + 60 * math.sin(x * 0.05 + 1.3 * c) * math.cos(y * 0.04 - c)
                                 + 30 * math.sin((x + 2 * y) * 0.02)) for c in range(3))
    return im.convert(mode)


def jpeg(mode, **kw):
    buf = io.BytesIO()
    photo(mode).save(buf, "JPEG", quality=95, **kw)
    return buf.getvalue()


def segments(j):
    """(offset, marker, end) of each segment before the first scan."""
    out, p = [], 2
    while p + 4 <= len(j) and j[p] == 0xFF:
        m = j[p + 1]
        end = p + 2 + (j[p + 2] << 8 | j[p + 3])
        out.append((p, m, end))
        if m == 0xDA:
            break
        p = end
    return out


def with_sampling(j, factors):
    """Every frame component given these sampling factors (one byte)."""
    b = bytearray(j)
    for p, m, end in segments(j):
        if m in (0xC0, 0xC1, 0xC2):
            nf = b[p + 9]
            for i in range(nf):
                b[p + 11 + 3 * i] = factors
    return bytes(b)


def with_marker(j, old, new):
    b = bytearray(j)
    for p, m, end in segments(j):
        if m == old:
            b[p + 1] = new
    return bytes(b)


def with_adobe(j, transform):
    """JFIF segment replaced by an Adobe one with this colour transform."""
    adobe = b"\xff\xee\x00\x0eAdobe\x00\x64\x00\x00\x00\x00" + bytes([transform])
    out = j[:2]
    for p, m, end in segments(j):
        if m != 0xE0:
            out += j[p:end]
        if m == 0xDA:
            return out[:2] + adobe + out[2:] + j[end:]
    raise ValueError("no scan")


def progressive_with_ac_tables():
    """A progressive stream whose AC tables are defined before its first
    scan (taken from a baseline stream): read as sequential, it would look
    well formed."""
    base, prog = jpeg("RGB"), jpeg("RGB", progressive=True)
    dht = b"".join(base[p:end] for p, m, end in segments(base) if m == 0xC4)
    first_sos = [p for p, m, end in segments(prog) if m == 0xDA][0]
    return prog[:first_sos] + dht + prog[first_sos:]


def cut(j, frac):
    c = j[:int(len(j) * frac)]
    while c.endswith(b"\xff"):
        c = c[:-1]
    return c + b"\xff\xd9"


def cases():
    ycc = jpeg("RGB")
    grey = jpeg("L")
    return {
        "jpeg-ycc-444": (ycc, b"/DeviceRGB", b""),
        "jpeg-ycc-420": (jpeg("RGB", subsampling=2), b"/DeviceRGB", b""),
        "jpeg-grey": (grey, b"/DeviceGray", b""),
        # One component: a non-interleaved scan whatever the factors say.
        "jpeg-grey-sampled-2x2": (with_sampling(grey, 0x22), b"/DeviceGray", b""),
        "jpeg-grey-sampled-2x1": (with_sampling(grey, 0x21), b"/DeviceGray", b""),
        # Adobe transform 0: the samples are RGB (readers show them so).
        "jpeg-adobe-rgb": (with_adobe(ycc, 0), b"/DeviceRGB", b""),
        "jpeg-adobe-ycc": (with_adobe(ycc, 1), b"/DeviceRGB", b""),
        "jpeg-color-transform-0": (ycc, b"/DeviceRGB", b"/DecodeParms << /ColorTransform 0 >>"),
        "jpeg-progressive": (jpeg("RGB", progressive=True), b"/DeviceRGB", b""),
        "jpeg-progressive-ac-tables-first": (progressive_with_ac_tables(), b"/DeviceRGB", b""),
        "jpeg-sof1": (with_marker(ycc, 0xC0, 0xC1), b"/DeviceRGB", b""),
        "jpeg-sof9-arithmetic-marker": (with_marker(ycc, 0xC0, 0xC9), b"/DeviceRGB", b""),
        "jpeg-cut-at-60-percent": (cut(ycc, 0.6), b"/DeviceRGB", b""),
        "jpeg-cmyk": (jpeg("CMYK"), b"/DeviceCMYK", b""),
    }


def make_pdf(data, space, extra):
    pdf = pikepdf.new()
    img = pikepdf.Stream(pdf, data)
    img.Type = pikepdf.Name.XObject
    img.Subtype = pikepdf.Name.Image
    img.Width, img.Height = W, H
    img.BitsPerComponent = 8
    img.ColorSpace = pikepdf.Name(space.decode())
    img.Filter = pikepdf.Name.DCTDecode
    if extra:
        img.DecodeParms = pikepdf.Dictionary(ColorTransform=0)
    content = pikepdf.Stream(pdf, b"q %d 0 0 %d 0 0 cm /Im1 Do Q" % (W, H))
    page = pikepdf.Dictionary(Type=pikepdf.Name.Page, MediaBox=[0, 0, W, H], Contents=content,
                              Resources=pikepdf.Dictionary(XObject=pikepdf.Dictionary(Im1=img)))
    pdf.pages.append(pikepdf.Page(page))
    out = io.BytesIO()
    pdf.save(out, compress_streams=False)
    return out.getvalue()


def image_bytes(path):
    with pikepdf.open(path) as pdf:
        im = pdf.pages[0].Resources.XObject.Im1
        return im.read_raw_bytes(), str(im.get("/Filter"))


def render(path, outbase):
    subprocess.run(["pdftoppm", "-r", "72", "-singlefile", path, outbase], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return Image.open(outbase + ".ppm").convert("RGB")


def psnr(a, b):
    if a.size != b.size:
        return 0.0
    se, n = 0, 0
    for pa, pb in zip(a.getdata(), b.getdata()):
        for ca, cb in zip(pa, pb):
            se += (ca - cb) ** 2
            n += 1
    return 99.0 if se == 0 else 10 * math.log10(255.0 * 255.0 * n / se)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--levels", default="0,1,2")
    ap.add_argument("--keep", help="leave the files in this folder")
    args = ap.parse_args()
    if not shutil.which("pdftoppm"):
        print("skipped: pdftoppm is needed")
        return 77
    work = args.keep or tempfile.mkdtemp(prefix="jpegfid")
    os.makedirs(work, exist_ok=True)
    failed = 0
    try:
        for name, (data, space, extra) in cases().items():
            src = os.path.join(work, name + ".pdf")
            with open(src, "wb") as f:
                f.write(make_pdf(data, space, extra))
            before = render(src, os.path.join(work, name))
            raw_in, _ = image_bytes(src)
            for level in [int(x) for x in args.levels.split(",")]:
                dst = os.path.join(work, "%s.l%d.pdf" % (name, level))
                p = subprocess.run([args.bin, "-l", str(level), src, dst], capture_output=True)
                if p.returncode != 0:
                    print("FAIL %s -l %d: refused: %s" % (name, level, p.stderr.decode("utf-8", "replace").strip()))
                    failed += 1
                    continue
                raw_out, filt = image_bytes(dst)
                if raw_out == raw_in:
                    print("ok   %s -l %d: image unchanged" % (name, level))
                    continue
                q = psnr(before, render(dst, os.path.join(work, "%s.l%d" % (name, level))))
                verdict = "ok  " if q >= MIN_PSNR else "FAIL"
                failed += q < MIN_PSNR
                print("%s %s -l %d: re-encoded (%s), %.1f dB" % (verdict, name, level, filt, q))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
