#!/usr/bin/env python3
"""Builds the seed inputs of the fuzz targets under fuzz/seeds/<target>/.

Sources: the real PDFs of ../shared/corpus (small files whole, streams and
dictionaries cut out of all of them), JPEG files written with libjpeg by
seedgen/jpeg_seeds.cpp, zlib/raw Deflate and LZW data made here, and a few
hand-written edge cases. Run it again to refresh the seeds; the output is
deterministic for the same corpus. Every seed stays small (a few KiB, the
PDFs at most 20 KiB) so that the stored set remains compact.

Usage: make_seeds.py [SHARED_DIR]   (default: ../shared beside the repo)
"""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "seeds")
SHARED = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "shared")
CORPUS = os.path.join(SHARED, "corpus")

SMALL_PDF_LIMIT = 20 * 1024
STREAM_LIMIT = 4096


def out_dir(target):
    d = os.path.join(SEEDS, target)
    os.makedirs(d, exist_ok=True)
    return d


def put(target, name, data):
    with open(os.path.join(out_dir(target), name), "wb") as f:
        f.write(data)


def short_hash(data):
    return hashlib.sha1(data).hexdigest()[:10]


def dict_end(data, start):
    """Index just past the '>>' closing the dictionary at start, or -1."""
    depth = 0
    i = start
    n = len(data)
    while i + 1 < n:
        two = data[i:i + 2]
        if two == b"<<":
            depth += 1
            i += 2
        elif two == b">>":
            depth -= 1
            i += 2
            if depth == 0:
                return i
        elif data[i:i + 1] == b"(":
            level = 0
            while i < n:
                c = data[i:i + 1]
                if c == b"\\":
                    i += 2
                    continue
                if c == b"(":
                    level += 1
                elif c == b")":
                    level -= 1
                    if level == 0:
                        i += 1
                        break
                i += 1
        else:
            i += 1
    return -1


OBJ_RE = re.compile(rb"(\d+)\s+(\d+)\s+obj\s*<<")


def stream_objects(pdf):
    """(dictionary bytes, stream data bytes) for every stream object."""
    for m in OBJ_RE.finditer(pdf):
        d0 = m.end() - 2
        d1 = dict_end(pdf, d0)
        if d1 < 0:
            continue
        rest = pdf[d1:d1 + 16]
        k = re.match(rb"\s*stream(\r\n|\n|\r)", rest)
        if not k:
            continue
        s0 = d1 + k.end()
        s1 = pdf.find(b"endstream", s0)
        if s1 < 0:
            continue
        data = pdf[s0:s1]
        if data.endswith(b"\r\n"):
            data = data[:-2]
        elif data.endswith(b"\n") or data.endswith(b"\r"):
            data = data[:-1]
        yield pdf[d0:d1], data


def filter_signature(d):
    m = re.search(rb"/Filter\s*(\[[^\]]*\]|/[A-Za-z0-9]+)", d)
    f = re.sub(rb"\s+", b"", m.group(1)) if m else b"none"
    pred = re.search(rb"/Predictor\s*(\d+)", d)
    return f + (b"+P" + pred.group(1) if pred else b"")


def lzw_encode(data, clear_first=True):
    """PDF LZW with early change 0 (codes widen at 512, 1024, 2048)."""
    out_bits = []
    width = 9
    table = {bytes([i]): i for i in range(256)}
    next_code = 258

    def emit(code):
        out_bits.append((code, width))

    if clear_first:
        emit(256)
    w = b""
    for b in data:
        wc = w + bytes([b])
        if wc in table:
            w = wc
            continue
        emit(table[w])
        if next_code < 4096:
            table[wc] = next_code
            next_code += 1
            if width < 12 and next_code >= (1 << width):
                width += 1
        else:
            emit(256)
            table = {bytes([i]): i for i in range(256)}
            next_code = 258
            width = 9
        w = bytes([b])
    if w:
        emit(table[w])
    emit(257)
    acc = 0
    nbits = 0
    out = bytearray()
    for code, bits in out_bits:
        acc = (acc << bits) | code
        nbits += bits
        while nbits >= 8:
            nbits -= 8
            out.append((acc >> nbits) & 0xFF)
    if nbits:
        out.append((acc << (8 - nbits)) & 0xFF)
    return bytes(out)


def png_predict(rows, row_bytes, kinds):
    """PNG-predicted rows (one filter type per row, bpp 1 for simplicity)."""
    out = bytearray()
    prev = bytes(row_bytes)
    for r, row in enumerate(rows):
        t = kinds[r % len(kinds)]
        out.append(t)
        for x in range(row_bytes):
            a = row[x - 1] if x else 0
            b = prev[x]
            c = prev[x - 1] if x else 0
            if t == 0:
                v = row[x]
            elif t == 1:
                v = row[x] - a
            elif t == 2:
                v = row[x] - b
            elif t == 3:
                v = row[x] - (a + b) // 2
            else:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                v = row[x] - pr
            out.append(v & 0xFF)
        prev = row
    return bytes(out)


def sample_texts():
    text = (b"BT /F1 12 Tf 72 712 Td (Hello, world) Tj ET\n" * 40)
    ramp = bytes(range(256)) * 8
    noise = hashlib.sha256(b"seed").digest() * 64
    return {"text": text, "ramp": ramp, "noise": noise, "empty": b"", "one": b"A", "runs": b"\x00" * 3000 + b"\xff" * 700}


def build_pdf_seeds():
    pdfs = sorted(glob.glob(os.path.join(CORPUS, "*.pdf")))
    small = [p for p in pdfs if os.path.getsize(p) <= SMALL_PDF_LIMIT]
    for i, p in enumerate(small):
        data = open(p, "rb").read()
        name = os.path.basename(p)
        put("fuzz_load", name, data)
        put("fuzz_job", name, bytes([i % 3]) + data)
    # Hand-written documents: a minimal classic file, one without xref
    # table, one whose /Kids hold an inline dictionary, a truncated stream.
    minimal = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
               b"2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
               b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R>>endobj\n"
               b"4 0 obj<</Length 20>>stream\nBT (hi) Tj ET 0 0 m\nendstream endobj\n"
               b"trailer<</Root 1 0 R/Size 5>>\n%%EOF\n")
    inline_kids = minimal.replace(b"/Kids[3 0 R]", b"/Kids[<</Type/Page>>]")
    truncated = minimal[: minimal.index(b"endstream") - 4]
    image = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
             b"2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
             b"3 0 obj<</Type/Page/Parent 2 0 R/Resources<</XObject<</I 5 0 R>>>>/Contents 4 0 R>>endobj\n"
             b"4 0 obj<</Length 12>>stream\nq /I Do Q  \nendstream endobj\n")
    pix = bytes((x * 7 + y * 3) & 0xFF for y in range(16) for x in range(16 * 3))
    z = zlib.compress(pix, 9)
    image += (b"5 0 obj<</Type/XObject/Subtype/Image/Width 16/Height 16/ColorSpace/DeviceRGB"
              b"/BitsPerComponent 8/Filter/FlateDecode/Length " + str(len(z)).encode() + b">>stream\n" + z +
              b"\nendstream endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n")
    # A baseline JPEG image (made by build_image_seeds first) as DCTDecode.
    jpg = open(os.path.join(out_dir("fuzz_jpeg_decode"), "rgb420_33x21.jpg"), "rb").read()
    dct = image[: image.index(b"5 0 obj")]
    dct += (b"5 0 obj<</Type/XObject/Subtype/Image/Width 33/Height 21/ColorSpace/DeviceRGB"
            b"/BitsPerComponent 8/Filter/DCTDecode/Length " + str(len(jpg)).encode() + b">>stream\n" + jpg +
            b"\nendstream endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n")
    for i, (name, doc) in enumerate([("hand_minimal.pdf", minimal), ("hand_inline_kids.pdf", inline_kids),
                                     ("hand_truncated.pdf", truncated), ("hand_image.pdf", image),
                                     ("hand_dct.pdf", dct)]):
        put("fuzz_load", name, doc)
        put("fuzz_job", name, bytes([(i + 1) % 3]) + doc)


def build_stream_seeds():
    by_sig = {}
    dicts = {}
    flate = {}
    lzw = {}
    for p in sorted(glob.glob(os.path.join(CORPUS, "*.pdf")) + glob.glob(os.path.join(CORPUS, "generated", "*.pdf"))):
        pdf = open(p, "rb").read()
        if b"/Encrypt" in pdf:
            continue
        for d, data in stream_objects(pdf):
            if len(d) <= 600:
                dicts.setdefault(d, None)
            if len(data) > STREAM_LIMIT:
                continue
            sig = filter_signature(d)
            lst = by_sig.setdefault(sig, [])
            if len(lst) < 3:
                lst.append(d + b"\nstream\r\n" + data + b"\nendstream\nendobj\n")
            if sig in (b"/FlateDecode", b"[/FlateDecode]") and len(flate) < 16:
                flate.setdefault(short_hash(data), data)
            if sig in (b"/LZWDecode", b"[/LZWDecode]") and len(lzw) < 6:
                lzw.setdefault(short_hash(data), data)
    for sig, lst in sorted(by_sig.items()):
        tag = re.sub(rb"[^A-Za-z0-9+]", b"_", sig).decode()[:40]
        for i, s in enumerate(lst):
            put("fuzz_decode_stream", "%s_%d" % (tag, i), s)
    # Hand-written streams for filters and predictors the corpus lacks.
    rows = [bytes((x * 5 + r * 11) & 0xFF for x in range(12)) for r in range(6)]
    hand = {
        "ahx": b"<</Filter/ASCIIHexDecode/Length 15>>stream\n48 65 6C6C 6F>\nendstream",
        "ahx_odd": b"<</Filter/AHx>>stream\n414\nendstream",
        "a85": b"<</Filter/ASCII85Decode>>stream\n87cURD]j7BEbo7~>\nendstream",
        "a85_z": b"<</Filter[/A85]>>stream\n9jqo^\nz~>\nendstream",
        "a85_flate": b"<</Filter[/ASCII85Decode/FlateDecode]>>stream\n" +
                     __import__("base64").a85encode(zlib.compress(b"chain " * 50)) + b"~>\nendstream",
        "png_pred": b"<</Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 12>>>>stream\n" +
                    zlib.compress(png_predict(rows, 12, [0, 1, 2, 3, 4])) + b"\nendstream",
        "png_pred_colors": b"<</Filter/FlateDecode/DecodeParms<</Predictor 15/Colors 3/BitsPerComponent 8/Columns 4>>>>stream\n" +
                           zlib.compress(png_predict(rows, 12, [4, 2])) + b"\nendstream",
        "tiff_pred": b"<</Filter/FlateDecode/DecodeParms<</Predictor 2/Colors 3/Columns 4>>>>stream\n" +
                     zlib.compress(bytes(range(48))) + b"\nendstream",
        "lzw": b"<</Filter/LZWDecode>>stream\n" + lzw_encode(b"-----A---B" * 30) + b"\nendstream",
        "lzw_pred": b"<</Filter/LZWDecode/DecodeParms<</Predictor 12/Columns 12>>>>stream\n" +
                    lzw_encode(png_predict(rows, 12, [1])) + b"\nendstream",
        "five_filters": b"<</Filter[/A85/AHx/LZWDecode/FlateDecode/DCTDecode]>>stream\nzz~>\nendstream",
        "unknown_filter": b"<</Filter/RunLengthDecode>>stream\n\x02abc\x80\nendstream",
        "indirect_filter": b"<</Filter 12 0 R/Length 5>>stream\nhello\nendstream",
        "empty_data": b"<</Length 0>>stream\n\nendstream",
    }
    for name, s in hand.items():
        put("fuzz_decode_stream", "hand_" + name, s)

    # Dictionaries for the rewriter (first byte: control) and the lexer.
    known_dicts = [
        b"<</Length 100/Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 5>>>>",
        b"<</Type/XObject/Subtype/Image/Width 100/Height 50/ColorSpace/DeviceRGB/BitsPerComponent 8/Length 9000>>",
        b"<</Length 12 0 R>>",
        b"<</Filter[/ASCII85Decode/FlateDecode]/Length 9>>",
        b"<</Subtype/XML/Length 30>>",
        b"<</Foo (a)b)>>",
        b"<</A<</B 1>>/C(>>)>>",
        b"<</A (unclosed>>",
        b"<</Width -5/Widths 5/S<AB>/K true/N null/Arr[1 (x]) <</D 2>>]>>",
    ]
    all_dicts = known_dicts + sorted(dicts.keys(), key=lambda d: (len(d), d))[:: max(1, len(dicts) // 40)]
    for i, d in enumerate(all_dicts):
        put("fuzz_rewrite_dict", "dict_%02d" % i, bytes([i & 3]) + d)
        put("fuzz_dict_text", "dict_%02d" % i, d + (b"\r\nstream\r\nxyz" if i % 2 else b" trailing"))
    put("fuzz_dict_text", "box", b"<</MediaBox[0 0 612 792]/CropBox[-.5 0 1.25 2]/Rotate 90>>")
    put("fuzz_dict_text", "keywords", b"endobj 1 0 obj <</Length 5>>\r\nstream\r\nhello\r\nendstream\nendobj\n"
                                      b"xref\n0 1\n0000000000 65535 f \ntrailer<</Root 1 0 R>>\nstartxref\n9\n%%EOF")

    # zlib and raw Deflate data: from the corpus and made here in every
    # block type.
    samples = sample_texts()
    for name, data in sorted(samples.items()):
        for level in (0, 1, 9):
            z = zlib.compress(data, level)
            put("fuzz_inflate", "%s_l%d" % (name, level), z)
            put("fuzz_ko_inflate", "%s_l%d" % (name, level), z[2:-4])
        for strat_name, strat in (("fixed", zlib.Z_FIXED), ("huff", zlib.Z_HUFFMAN_ONLY), ("rle", zlib.Z_RLE)):
            c = zlib.compressobj(6, zlib.DEFLATED, 15, 8, strat)
            z = c.compress(data) + c.flush()
            put("fuzz_inflate", "%s_%s" % (name, strat_name), z)
            put("fuzz_ko_inflate", "%s_%s" % (name, strat_name), z[2:-4])
        put("fuzz_deflate_roundtrip", name, data)
    put("fuzz_deflate_roundtrip", "block_edge", (b"abcdefgh" * 8200)[:65537])
    for h, data in sorted(flate.items()):
        put("fuzz_inflate", "corpus_" + h, data)
        if len(data) > 6:
            put("fuzz_ko_inflate", "corpus_" + h, data[2:-4])

    # LZW data (".lzw" lets the allocation-failure driver pick them up).
    put("fuzz_lzw", "codes_45_258_65.lzw", bytes.fromhex("800B6050220C0C8501"))
    put("fuzz_lzw", "codes_45_258_65_cut.lzw", bytes.fromhex("800B605022"))
    for name, data in sorted(samples.items()):
        put("fuzz_lzw", name + ".lzw", lzw_encode(data))
    put("fuzz_lzw", "table_full.lzw", lzw_encode(hashlib.sha256(b"lzw").digest() * 300))
    for h, data in sorted(lzw.items()):
        put("fuzz_lzw", "corpus_" + h + ".lzw", data)


def build_image_seeds():
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "jpeg_seeds")
        subprocess.check_call(["g++", "-O1", "-o", exe, os.path.join(HERE, "seedgen", "jpeg_seeds.cpp"), "-ljpeg"])
        subprocess.check_call([exe, out_dir("fuzz_jpeg_decode")])
        # The comparison with libjpeg starts from the same streams.
        subprocess.check_call([exe, out_dir("fuzz_jpeg_libjpeg")])
    # Headers past the decoder's limits: must be refused without work.
    soi = b"\xff\xd8"
    dqt = b"\xff\xdb\x00\x43\x00" + bytes([1] * 64)
    put("fuzz_jpeg_decode", "huge_sof", soi + dqt + b"\xff\xc0\x00\x0b\x08\xff\xff\xff\xff\x01\x01\x11\x00" + b"\xff\xd9")
    put("fuzz_jpeg_decode", "sof_12bit", soi + b"\xff\xc0\x00\x0b\x0c\x00\x10\x00\x10\x01\x01\x11\x00\xff\xd9")
    put("fuzz_jpeg_decode", "no_scan", soi + dqt + b"\xff\xd9")

    # The encoder round trip: width - 1, height - 1, quality, pixels.
    put("fuzz_jpeg_roundtrip", "tiny_q85", bytes([0, 0, 85]) + b"\x10\x80\xf0\xff")
    put("fuzz_jpeg_roundtrip", "odd_q55", bytes([16, 8, 55]) + bytes(range(256)))
    put("fuzz_jpeg_roundtrip", "grad_q70", bytes([63, 31, 70]) + bytes((i * 37) & 0xFF for i in range(1024)))
    put("fuzz_jpeg_roundtrip", "sat_q100", bytes([7, 7, 100]) + b"\x00\xff" * 64)

    # PNG: the suite itself is replayed from the shared folder; these are
    # headers the decoder must refuse without allocating the image.
    def chunk(kind, body):
        return (len(body)).to_bytes(4, "big") + kind + body + (zlib.crc32(kind + body) & 0xFFFFFFFF).to_bytes(4, "big")

    sig = b"\x89PNG\r\n\x1a\n"

    def ihdr(w, h, depth, ctype):
        return chunk(b"IHDR", w.to_bytes(4, "big") + h.to_bytes(4, "big") + bytes([depth, ctype, 0, 0, 0]))

    idat = chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b"")
    put("fuzz_png_decode", "wide_16bit_rgba.png", sig + ihdr(1 << 28, 1, 16, 6) + idat)
    put("fuzz_png_decode", "huge_area.png", sig + ihdr(1 << 16, 1 << 15, 8, 0) + idat)
    put("fuzz_png_decode", "max_width.png", sig + ihdr(0x7FFFFFFF, 1, 1, 0) + idat)
    put("fuzz_png_decode", "small_gray.png", sig + ihdr(7, 9, 8, 0) +
        chunk(b"IDAT", zlib.compress(b"".join(b"\x01" + bytes(range(r, r + 7)) for r in range(9)))) +
        chunk(b"IEND", b""))
    pngs = sorted(glob.glob(os.path.join(SHARED, "pngsuite", "*.png")))
    for p in pngs[::12]:
        shutil.copy(p, out_dir("fuzz_png_decode"))


def main():
    if not os.path.isdir(CORPUS):
        sys.exit("no corpus at " + CORPUS)
    if os.path.isdir(SEEDS):
        shutil.rmtree(SEEDS)
    build_image_seeds()
    build_pdf_seeds()
    build_stream_seeds()
    total = 0
    for t in sorted(os.listdir(SEEDS)):
        files = os.listdir(os.path.join(SEEDS, t))
        size = sum(os.path.getsize(os.path.join(SEEDS, t, f)) for f in files)
        total += size
        print("%-24s %4d files %8d bytes" % (t, len(files), size))
    print("total %d bytes" % total)


if __name__ == "__main__":
    main()
