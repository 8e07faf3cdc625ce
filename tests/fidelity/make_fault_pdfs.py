#!/usr/bin/python3
"""Writes small crafted PDFs, each holding one kind of damage or oddity that
real-world files show and that a rewrite can lose silently. Every file opens
in qpdf, poppler and mupdf (pages-ref-missing and catalog-without-pages with
no page: their catalog leads to no page tree); the fidelity check compares
the job's output with the input as those readers see it.

Usage: make_fault_pdfs.py OUTDIR   (writes OUTDIR/<name>.pdf, prints names)
"""

import os
import sys
import zlib

FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"


def text_content(words):
    """A content stream that shows each word on its own line."""
    out = [b"BT /F1 18 Tf 20 370 Td"]
    for w in words:
        out.append(b"(" + w + b") Tj 0 -24 Td")
    out.append(b"ET\n")
    return b"\n".join(out)


def stream(dict_body, data, length=True):
    """An object body for a stream; dict_body holds the entries without
    /Length, which is added (as the data's length) unless length is False or
    a bytes value to write instead."""
    if length is True:
        d = b"<< " + dict_body + b" /Length " + str(len(data)).encode() + b" >>"
    elif length is False:
        d = b"<< " + dict_body + b" >>"
    else:
        d = b"<< " + dict_body + b" /Length " + length + b" >>"
    return d + b"\nstream\n" + data + b"\nendstream"


class Doc:
    """A PDF built section by section: the original, then incremental
    updates, each with its own cross-reference table and trailer."""

    def __init__(self, version=b"1.4"):
        self.buf = bytearray(b"%PDF-" + version + b"\n%\xe2\xe3\xcf\xd3\n")
        self.prev = None

    def section(self, objs, trailer, glue=b"", xref=True, startxref=None):
        """Appends objects {num: body}; glue goes before the first header."""
        self.buf += glue
        offs = {}
        for num in sorted(objs):
            offs[num] = len(self.buf)
            self.buf += b"%d 0 obj\n" % num + objs[num] + b"\nendobj\n"
        if not xref:
            return
        xo = len(self.buf)
        self.buf += b"xref\n"
        for num in sorted(offs):
            self.buf += b"%d 1\n%010d 00000 n \n" % (num, offs[num])
        if self.prev is None:
            self.buf = self.buf[:xo] + b"xref\n0 1\n0000000000 65535 f \n" + self.buf[xo + 5:]
        t = trailer
        if self.prev is not None:
            t += b" /Prev %d" % self.prev
        self.buf += b"trailer\n<< " + t + b" >>\nstartxref\n%d\n%%%%EOF" % (
            startxref if startxref is not None else xo)
        self.prev = xo

    def bytes(self):
        return bytes(self.buf)


def page_objs(content_num=4, extra_res=b""):
    return {
        1: b"<< /Type /Catalog /Pages 2 0 R >>",
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents %d 0 R"
           b" /Resources << /Font << /F1 5 0 R >> %s >> >>" % (content_num, extra_res),
        5: FONT,
    }


ID = b"/ID [<0123456789abcdef0123456789abcdef> <fedcba9876543210fedcba9876543210>]"
TRAILER = b"/Size 16 /Root 1 0 R /Info 9 0 R " + ID
INFO = b"<< /Title (Fault fixture) /Producer (make_fault_pdfs) >>"


def no_length():
    o = page_objs()
    o[4] = stream(b"", text_content([b"Stream without Length"]), length=False)
    o[9] = INFO
    d = Doc()
    d.section(o, TRAILER)
    return d.bytes()


def missing_length_ref():
    o = page_objs()
    o[4] = stream(b"", text_content([b"Length names a missing object"]), length=b"17 0 R")
    o[9] = INFO
    d = Doc()
    d.section(o, TRAILER)
    return d.bytes()


def update_after_embedded_header():
    # Object 6 is an unfiltered stream whose data holds the text "12 0 obj":
    # the scanner finds a header there and must drop it, which must not
    # reorder the definitions of object 4 (the update's content wins).
    o = page_objs()
    o[4] = stream(b"", text_content([b"OLD content"]))
    o[6] = stream(b"", b"% not an object: 12 0 obj << >> endobj\n")
    o[7] = b"(padding)"
    o[9] = INFO
    o[1] = b"<< /Type /Catalog /Pages 2 0 R /Extra 6 0 R >>"
    d = Doc()
    d.section(o, TRAILER)
    d.section({4: stream(b"", text_content([b"NEW content after update"]))}, TRAILER)
    return d.bytes()


def update_in_object_stream():
    # The update redefines the page (object 3) inside an object stream, with
    # a cross-reference stream: the page now shows object 8.
    o = page_objs()
    o[4] = stream(b"", text_content([b"OLD page content"]))
    o[9] = INFO
    d = Doc(b"1.5")
    d.section(o, TRAILER)
    new_page = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 8 0 R"
                b" /Resources << /Font << /F1 5 0 R >> >> >>")
    header = b"3 0 "
    body = header + new_page
    objstm = stream(b"/Type /ObjStm /N 1 /First %d /Filter /FlateDecode" % len(header),
                    zlib.compress(body))
    content8 = stream(b"", text_content([b"NEW page content in update"]))
    buf = d.buf
    offs = {}
    offs[8] = len(buf)
    buf += b"8 0 obj\n" + content8 + b"\nendobj\n"
    offs[10] = len(buf)
    buf += b"10 0 obj\n" + objstm + b"\nendobj\n"
    # Cross-reference stream: type 1 for 8 and 10, type 2 for 3 (in 10, index 0).
    xo = len(buf)
    rows = [(3, b"\x02" + (10).to_bytes(4, "big") + b"\x00\x00"),
            (8, b"\x01" + offs[8].to_bytes(4, "big") + b"\x00\x00"),
            (10, b"\x01" + offs[10].to_bytes(4, "big") + b"\x00\x00"),
            (11, b"\x01" + xo.to_bytes(4, "big") + b"\x00\x00")]
    data = b"".join(r for _, r in rows)
    xs = stream(b"/Type /XRef /Size 12 /Root 1 0 R /Info 9 0 R " + ID +
                b" /Index [3 1 8 1 10 2] /W [1 4 2] /Prev %d" % d.prev, data)
    buf += b"11 0 obj\n" + xs + b"\nendobj\nstartxref\n%d\n%%%%EOF\n" % xo
    return bytes(buf)


def nul_in_dictionary():
    # An /Indexed palette given as a literal string with NUL bytes, on a raw
    # image that the job stores again with Deflate.
    pal = b"(\x00\x00\x00\xff\x00\x00\x00\xff\x00\x00\x00\xff)"
    w, h = 64, 64
    px = bytes(((x // 16 + y // 16) % 4) for y in range(h) for x in range(w))
    o = page_objs(extra_res=b"/XObject << /Im1 6 0 R >>")
    o[4] = stream(b"", b"q 200 0 0 200 50 100 cm /Im1 Do Q\n" + text_content([b"Palette"]))
    o[6] = stream(b"/Type /XObject /Subtype /Image /Width 64 /Height 64 /BitsPerComponent 8"
                  b" /ColorSpace [/Indexed /DeviceRGB 3 " + pal + b"]", px)
    o[9] = INFO
    d = Doc()
    d.section(o, TRAILER)
    return d.bytes()


def wrong_length_unchanged():
    # A stream the job leaves as it is (an unknown filter) whose /Length is
    # wrong; the data is measured up to "endstream".
    o = page_objs()
    o[4] = stream(b"", text_content([b"Wrong length elsewhere"]))
    o[6] = stream(b"/Filter /RunLengthDecode", bytes([9]) + b"0123456789" + bytes([128]),
                  length=b"5")
    o[1] = b"<< /Type /Catalog /Pages 2 0 R /Extra 6 0 R >>"
    o[9] = INFO
    d = Doc()
    d.section(o, TRAILER)
    return d.bytes()


def png_predicted(rows, colors=1, bpc=8, columns=None):
    """PNG Up-predicted (filter 2) rows."""
    out = bytearray()
    prev = bytes(len(rows[0]))
    for r in rows:
        out.append(2)
        out += bytes((a - b) & 255 for a, b in zip(r, prev))
        prev = r
    return bytes(out)


def indirect_decode_parms():
    # Stored without compression (level 0), so that the job stores the
    # stream again and must undo the predictor to do so.
    content = text_content([b"Predictor parameters", b"given by reference"] * 8)
    cols = 16
    padded = content + b" " * ((-len(content)) % cols)
    rows = [padded[i:i + cols] for i in range(0, len(padded), cols)]
    data = zlib.compress(png_predicted(rows), 0)
    o = page_objs()
    o[4] = stream(b"/Filter /FlateDecode /DecodeParms 8 0 R", data)
    o[8] = b"<< /Predictor 12 /Columns %d >>" % cols
    o[9] = INFO
    d = Doc()
    d.section(o, TRAILER)
    return d.bytes()


def indirect_decode_parms_array():
    content = text_content([b"Predictor parameters", b"in an array, by reference"] * 8)
    cols = 8
    padded = content + b" " * ((-len(content)) % cols)
    rows = [padded[i:i + cols] for i in range(0, len(padded), cols)]
    data = zlib.compress(png_predicted(rows), 0)
    o = page_objs()
    o[4] = stream(b"/Filter [/FlateDecode] /DecodeParms [8 0 R]", data)
    o[8] = b"<< /Predictor 12 /Columns %d >>" % cols
    o[9] = INFO
    d = Doc()
    d.section(o, TRAILER)
    return d.bytes()


def header_after_eof():
    # An update whose first object header follows "%%EOF" on the same line:
    # the new catalog adds /Outlines and a second page.
    o = page_objs()
    o[4] = stream(b"", text_content([b"First page"]))
    o[9] = INFO
    d = Doc()
    d.section(o, TRAILER)
    upd = {
        1: b"<< /Type /Catalog /Pages 2 0 R /Outlines 12 0 R /PageMode /UseOutlines >>",
        2: b"<< /Type /Pages /Kids [3 0 R 13 0 R] /Count 2 >>",
        12: b"<< /Type /Outlines /First 15 0 R /Last 15 0 R /Count 1 >>",
        13: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 14 0 R"
            b" /Resources << /Font << /F1 5 0 R >> >> >>",
        14: stream(b"", text_content([b"Second page from the update"])),
        15: b"<< /Title (Second) /Parent 12 0 R /Dest [13 0 R /Fit] >>",
    }
    d.section(upd, TRAILER)
    return d.bytes()


def comment_before_stream():
    # A comment between the dictionary's ">>" and "stream" (an image).
    w, h = 32, 32
    px = bytes((x * 8) & 255 for y in range(h) for x in range(w))
    o = page_objs(extra_res=b"/XObject << /Im1 6 0 R >>")
    o[4] = stream(b"", b"q 100 0 0 100 50 100 cm /Im1 Do Q\n" + text_content([b"Image"]))
    img = (b"<< /Type /XObject /Subtype /Image /Width 32 /Height 32 /BitsPerComponent 8"
           b" /ColorSpace /DeviceGray /Length %d >> %% a comment\nstream\n" % len(px)) + px + b"\nendstream"
    o[6] = img
    o[9] = INFO
    d = Doc()
    d.section(o, TRAILER)
    return d.bytes()


def value_glued_to_endobj():
    # "NNendobj": an indirect /Length whose value touches "endobj". The
    # object is first written with a line break, which is then moved behind
    # the keyword, so every offset stays right.
    content = text_content([b"Length value glued to endobj"])
    o = page_objs()
    o[4] = stream(b"", content, length=b"7 0 R")
    o[7] = b"%d" % len(content)
    o[9] = INFO
    d = Doc()
    d.section(o, TRAILER)
    plain = b"7 0 obj\n%d\nendobj\n" % len(content)
    glued = b"7 0 obj\n%dendobj\n\n" % len(content)
    return d.bytes().replace(plain, glued)


def info_bad_startxref():
    o = page_objs()
    o[4] = stream(b"", text_content([b"startxref points nowhere"]))
    o[9] = INFO
    d = Doc()
    d.section(o, TRAILER, startxref=7)
    return d.bytes()


def info_in_xref_stream():
    # A PDF 1.5 file whose only trailer is a cross-reference stream.
    o = page_objs()
    o[4] = stream(b"", text_content([b"Trailer in a cross-reference stream"]))
    o[9] = INFO
    buf = bytearray(b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
    offs = {}
    for num in sorted(o):
        offs[num] = len(buf)
        buf += b"%d 0 obj\n" % num + o[num] + b"\nendobj\n"
    xo = len(buf)
    offs[10] = xo
    rows = bytearray(b"\x00\x00\x00\x00\x00\xff\xff")
    for i in range(1, 11):
        rows += (b"\x01" + offs[i].to_bytes(4, "big") + b"\x00\x00") if i in offs else b"\x00\x00\x00\x00\x00\x00\x00"
    xs = stream(b"/Type /XRef /Size 11 /W [1 4 2] /Root 1 0 R /Info 9 0 R " + ID, bytes(rows))
    buf += b"10 0 obj\n" + xs + b"\nendobj\nstartxref\n%d\n%%%%EOF\n" % xo
    return bytes(buf)


def info_direct():
    # /Info written as a dictionary inside the trailer instead of a
    # reference to one (readers take it as it is).
    o = page_objs()
    o[4] = stream(b"", text_content([b"Information dictionary in the trailer"]))
    d = Doc()
    d.section(o, b"/Size 6 /Root 1 0 R /Info << /Title (Direct information) /Author (Fixture) >> " + ID)
    return d.bytes()


def info_direct_with_reference():
    # The same, its title held by an object of its own.
    o = page_objs()
    o[4] = stream(b"", text_content([b"Direct information naming an object"]))
    o[9] = b"(Title in object 9)"
    d = Doc()
    d.section(o, b"/Size 10 /Root 1 0 R /Info << /Title 9 0 R /Author (Fixture) >> " + ID)
    return d.bytes()


def comments_in_dictionaries():
    # Every dictionary and array line ends with "%" (as some producers
    # write them), a comment stands between "obj" and "<<", comments hold
    # decoy keys and references, and "%" inside strings and stream data is
    # data.
    c1 = text_content([b"First page 100% of it"])
    c2 = text_content([b"Second page"])
    o = {
        1: b"%\n<< /Type /Catalog %\n/Lang (/Pages 8 0 R %) % /Pages 7 0 R\n/Pages 2 0 R %\n>>",
        2: b"<< /Type /Pages %\n/Kids [3 0 R % 9 0 R\n 6 0 R %\n] %\n/Count 2 %\n>>",
        3: b"<< /Type /Page %\n/Parent 2 0 R %\n/MediaBox [0 0 % 999\n300 400] %\n/Contents 4 0 R %\n"
           b"/Resources << /Font << /F1 5 0 R >> % >>\n>> %\n>>",
        4: stream(b"", c1),
        5: FONT,
        6: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] %\n/Contents 7 0 R /Resources %\n"
           b"<< /Font << /F1 5 0 R >> >> >>",
        7: stream(b"", c2),
        9: b"<< /Title (100% (nested) comment-free) %\n/Producer (make_fault_pdfs) >>",
    }
    d = Doc()
    d.section(o, TRAILER)
    return d.bytes()


def two_pages(kids, count=b"2", extra=None, drop=()):
    """Pages 3 and 6 (text "Page one", "Page two") under root node 2 with
    the given /Kids and /Count text; extra adds or replaces objects, drop
    leaves objects out."""
    o = page_objs()
    o[2] = b"<< /Type /Pages /Kids " + kids + b" /Count " + count + b" >>"
    o[4] = stream(b"", text_content([b"Page one"]))
    o[6] = two_pages_second()
    o[7] = stream(b"", text_content([b"Page two"]))
    o[9] = INFO
    o.update(extra or {})
    for num in drop:
        del o[num]
    d = Doc()
    d.section(o, TRAILER)
    return d.bytes()


def two_pages_second():
    """The second page of two_pages, as its own object body."""
    return (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 7 0 R"
            b" /Resources << /Font << /F1 5 0 R >> >> >>")


def kids_missing():
    # A kid naming an object that is not in the file.
    return two_pages(b"[3 0 R 12 0 R 6 0 R]", b"3")


def kids_loop():
    # A child node lists the second page and the root again.
    return two_pages(b"[3 0 R 10 0 R]", extra={10: b"<< /Type /Pages /Parent 2 0 R /Kids [6 0 R 2 0 R] /Count 1 >>"})


def kids_not_references():
    # /Kids entries that are not references sit between the pages, a lone
    # number right before the second page's reference.
    return two_pages(b"[3 0 R /Page (11 0 R) 12 6 0 R]")


def count_disagrees():
    return two_pages(b"[3 0 R 6 0 R]", b"7")


def pages_ref_missing():
    # The catalog's /Pages names an object the file lost; the pages remain.
    return two_pages(b"[3 0 R 6 0 R]", extra={1: b"<< /Type /Catalog /Pages 12 0 R >>"}, drop=(2,))


def catalog_without_pages():
    return two_pages(b"[3 0 R 6 0 R]", extra={1: b"<< /Type /Catalog >>"}, drop=(2,))


def page_above_number_cap():
    # The second page is object 9,000,000: above what the job's reader holds
    # (8,388,607). Every reader shows both pages; the job must keep both or
    # refuse the file, never drop one.
    return two_pages(b"[3 0 R 9000000 0 R]", extra={9000000: two_pages_second()}, drop=(6,))


def stale_trailer_encrypt():
    # The first trailer names /Encrypt; the update that replaced the page's
    # content (the file was decrypted and saved incrementally) has none.
    o = page_objs()
    o[4] = stream(b"", text_content([b"Old content"]))
    o[9] = INFO
    d = Doc()
    d.section(o, TRAILER + b" /Encrypt 12 0 R")
    d.section({4: stream(b"", text_content([b"Not encrypted after all"]))}, TRAILER, glue=b"\n")
    return d.bytes()


def encrypt_missing_object():
    # The trailer in use names /Encrypt 12 0 R and there is no object 12:
    # qpdf reports "File is not encrypted", poppler "Encrypted: no".
    o = page_objs()
    o[4] = stream(b"", text_content([b"Encrypt names no object"]))
    o[9] = INFO
    d = Doc()
    d.section(o, TRAILER + b" /Encrypt 12 0 R")
    return d.bytes()


def stale_encrypt_cut_trailer():
    # An update (the catalog again) whose trailer is cut off; the trailer
    # left in use names an /Encrypt object the file does not hold.
    o = page_objs()
    o[4] = stream(b"", text_content([b"Newest trailer cut off"]))
    o[9] = INFO
    d = Doc()
    d.section(o, TRAILER + b" /Encrypt 12 0 R")
    at = len(d.buf) + 1
    d.buf += b"\n1 0 obj\n" + o[1] + b"\nendobj\nxref\n1 1\n%010d 00000 n \ntrailer\n<< /Size 16 /Root 1 " % at
    return d.bytes()


def encrypt_in_stray_string():
    # Page text that reads "trailer /Encrypt 9 0 R".
    o = page_objs()
    o[4] = stream(b"", text_content([b"trailer /Encrypt 9 0 R", b"is only text"]))
    o[9] = INFO
    d = Doc()
    d.section(o, TRAILER)
    return d.bytes()


def in_object_stream(damage):
    """A PDF 1.5 file whose font (5), graphics state (6) and information
    dictionary (9) live in object stream 10, stored in one zlib stored block
    so that the damage lands where it is meant to: None (sound), "no-checksum"
    (the Adler-32 left out), "checksum" (a letter of the title changed, so
    only the checksum shows it), "cut" (the data end inside the last object)
    or "fault" (a reserved block type inside the last object). The job must
    rewrite the first two with every object and refuse the others."""
    o = page_objs(extra_res=b"/ExtGState << /GS1 6 0 R >>")
    o[4] = stream(b"", b"q /GS1 gs\n" + text_content([b"Font and state in an object stream"]) + b"Q\n")
    del o[5]
    objs = {5: FONT, 6: b"<< /Type /ExtGState /CA 0.5 /ca 0.5 >>",
            9: b"<< /Title (Fault fixture in an object stream) /Producer (make_fault_pdfs) >>"}
    hdr = b""
    body = b""
    for n in sorted(objs):
        hdr += b"%d %d " % (n, len(body))
        body += objs[n] + b"\n"
    raw = hdr + body
    last = len(hdr) + body.index(b"<< /Title")

    def stored(data, final):
        n = len(data)
        return bytes([1 if final else 0, n & 255, n >> 8, ~n & 255, (~n >> 8) & 255]) + data

    z = b"\x78\x01" + stored(raw, True) + zlib.adler32(raw).to_bytes(4, "big")
    if damage == "no-checksum":
        z = z[:-4]
    elif damage == "checksum":
        i = z.find(b"Fault")
        z = z[:i] + b"f" + z[i + 1:]
    elif damage == "cut":
        z = z[:7 + last + 10]
    elif damage == "fault":
        z = b"\x78\x01" + stored(raw[:last + 10], False) + b"\x07\x00\x00\x00\x00"
    buf = bytearray(b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
    offs = {}
    for num in sorted(o):
        offs[num] = len(buf)
        buf += b"%d 0 obj\n" % num + o[num] + b"\nendobj\n"
    offs[10] = len(buf)
    buf += b"10 0 obj\n" + stream(b"/Type /ObjStm /N 3 /First %d /Filter /FlateDecode" % len(hdr), z) + b"\nendobj\n"
    xo = len(buf)
    rows = bytearray(b"\x00\x00\x00\x00\x00\xff\xff")
    for i in range(1, 12):
        if i in objs:
            rows += b"\x02" + (10).to_bytes(4, "big") + sorted(objs).index(i).to_bytes(2, "big")
        elif i in offs:
            rows += b"\x01" + offs[i].to_bytes(4, "big") + b"\x00\x00"
        elif i == 11:
            rows += b"\x01" + xo.to_bytes(4, "big") + b"\x00\x00"
        else:
            rows += b"\x00" * 7
    buf += (b"11 0 obj\n" + stream(b"/Type /XRef /Size 12 /W [1 4 2] /Root 1 0 R /Info 9 0 R " + ID, bytes(rows)) +
            b"\nendobj\nstartxref\n%d\n%%%%EOF\n" % xo)
    return bytes(buf)


FIXTURES = {
    "no-length": no_length,
    "missing-length-ref": missing_length_ref,
    "update-after-embedded-header": update_after_embedded_header,
    "update-in-object-stream": update_in_object_stream,
    "nul-in-dictionary": nul_in_dictionary,
    "wrong-length-unchanged": wrong_length_unchanged,
    "indirect-decode-parms": indirect_decode_parms,
    "indirect-decode-parms-array": indirect_decode_parms_array,
    "header-after-eof": header_after_eof,
    "comment-before-stream": comment_before_stream,
    "value-glued-to-endobj": value_glued_to_endobj,
    "info-bad-startxref": info_bad_startxref,
    "info-in-xref-stream": info_in_xref_stream,
    "info-direct": info_direct,
    "info-direct-with-reference": info_direct_with_reference,
    "comments-in-dictionaries": comments_in_dictionaries,
    "kids-missing": kids_missing,
    "kids-loop": kids_loop,
    "kids-not-references": kids_not_references,
    "count-disagrees": count_disagrees,
    "pages-ref-missing": pages_ref_missing,
    "catalog-without-pages": catalog_without_pages,
    "page-above-number-cap": page_above_number_cap,
    "stale-trailer-encrypt": stale_trailer_encrypt,
    "encrypt-in-stray-string": encrypt_in_stray_string,
    "encrypt-missing-object": encrypt_missing_object,
    "stale-encrypt-cut-trailer": stale_encrypt_cut_trailer,
    "objstm-sound": lambda: in_object_stream(None),
    "objstm-no-checksum": lambda: in_object_stream("no-checksum"),
    "objstm-checksum-differs": lambda: in_object_stream("checksum"),
    "objstm-cut": lambda: in_object_stream("cut"),
    "objstm-data-fault": lambda: in_object_stream("fault"),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, make in FIXTURES.items():
        with open(os.path.join(out, name + ".pdf"), "wb") as f:
            f.write(make())
        print(name)


if __name__ == "__main__":
    main()
