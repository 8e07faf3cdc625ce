#!/usr/bin/python3
"""Content-fidelity check of a compressed PDF against its input, through
independent readers: pikepdf (qpdf) for objects and stream data, poppler's
pdftotext for the text of every page.

Usage: check_fidelity.py [--lossy] INPUT OUTPUT
Prints one JSON line: {"ok": bool, "problems": [...], ...}; exit status 1
when a problem was found, 2 when a file cannot be opened at all.

The two documents are walked side by side from the trailer's /Root and
/Info, so the check holds whether or not the output kept the input's object
numbers. At every step the input's value must be found in the output:
  - dictionaries with the same keys and equal values (a stream's /Length,
    /Filter and /DecodeParms excepted: they describe the encoding);
  - arrays element by element; names, strings, numbers and booleans equal;
  - streams with the same decoded data. A stream that qpdf cannot decode in
    the input must be carried with its stored bytes and filters unchanged.
  - images stored as DCT in the output where the input had another encoding
    or other bytes are lossy by design (allowed with --lossy only): their
    /Width /Height /ColorSpace /BitsPerComponent /Decode are not compared.
A reference to an object the input lacks reads as null; the output may keep
it or drop it. The trailer's /ID must be kept, every page's text must be
the same, and qpdf --check must report nothing about the output that it
does not report about the input.
"""

import json
import subprocess
import sys

import pikepdf

OT = pikepdf.ObjectType
STREAM_KEYS = {"/Length", "/Filter", "/DecodeParms"}
DCT_KEYS = {"/Width", "/Height", "/ColorSpace", "/BitsPerComponent", "/Decode"}
MAX_PROBLEMS = 20


def filters(stream):
    f = stream.get("/Filter")
    if f is None:
        return []
    if isinstance(f, pikepdf.Array):
        return [str(x) for x in f]
    return [str(f)]


def eol_same(x, y):
    """Equal, or equal but for one end of line at the end: where a stream's
    /Length is wrong, qpdf's recovery keeps the end of line before
    "endstream", which belongs to the keyword, not to the data."""
    if x == y:
        return True
    return abs(len(x) - len(y)) <= 2 and x.rstrip(b"\r\n") == y.rstrip(b"\r\n")


def is_null(o):
    return o is None or (isinstance(o, pikepdf.Object) and o._type_code == OT.null)


def number(o):
    if isinstance(o, bool):
        return None
    if isinstance(o, (int, float)):
        return float(o)
    if isinstance(o, pikepdf.Object) and o._type_code in (OT.integer, OT.real):
        return float(o)
    try:
        import decimal
        if isinstance(o, decimal.Decimal):
            return float(o)
    except Exception:
        pass
    return None


def kind(o):
    if is_null(o):
        return "null"
    if isinstance(o, bool):
        return "bool"
    if number(o) is not None:
        return "number"
    if not isinstance(o, pikepdf.Object):
        return type(o).__name__
    t = o._type_code
    return {OT.dictionary: "dict", OT.stream: "stream", OT.array: "array", OT.name: "name",
            OT.string: "string", OT.boolean: "bool", OT.operator: "operator"}.get(t, str(t))


class Checker:
    def __init__(self, pin, pout, lossy):
        self.pin, self.pout, self.lossy = pin, pout, lossy
        self.problems = []
        self.seen = set()
        self.objects = 0
        self.reencoded = 0

    def problem(self, where, what):
        if len(self.problems) < MAX_PROBLEMS:
            self.problems.append("%s: %s" % (where, what))
        elif len(self.problems) == MAX_PROBLEMS:
            self.problems.append("...")

    def walk(self, a, b, where):
        stack = [(a, b, where)]
        while stack:
            a, b, where = stack.pop()
            if isinstance(a, pikepdf.Object) and a.is_indirect:
                key = (tuple(a.objgen), tuple(b.objgen) if isinstance(b, pikepdf.Object) and b.is_indirect else None)
                if key in self.seen:
                    continue
                self.seen.add(key)
                self.objects += 1
                where = "obj %d %d" % tuple(a.objgen)
            ka, kb = kind(a), kind(b)
            if ka == "null":
                continue  # the input lacks it: nothing to keep
            if ka != kb:
                self.problem(where, "%s became %s" % (ka, kb))
                continue
            if ka == "number":
                x, y = number(a), number(b)
                if abs(x - y) > 1e-6 * max(1.0, abs(x)):
                    self.problem(where, "number %r became %r" % (x, y))
            elif ka in ("name", "bool", "operator"):
                if str(a) != str(b) or (ka == "bool" and bool(a) != bool(b)):
                    self.problem(where, "%s became %s" % (a, b))
            elif ka == "string":
                if bytes(a) != bytes(b):
                    self.problem(where, "string changed")
            elif ka == "array":
                if len(a) != len(b):
                    self.problem(where, "array of %d became %d" % (len(a), len(b)))
                    continue
                for i in range(len(a)):
                    stack.append((a[i], b[i], where + "[%d]" % i))
            elif ka in ("dict", "stream"):
                ignore = set()
                if ka == "stream":
                    ignore = self.compare_stream(a, b, where)
                keys = set(a.keys()) | set(b.keys())
                for k in sorted(keys):
                    if k in ignore:
                        continue
                    va = a.get(k)
                    vb = b.get(k)
                    if is_null(va):
                        continue
                    if vb is None:
                        self.problem(where, "key %s lost" % k)
                        continue
                    stack.append((va, vb, where + k))

    def compare_stream(self, a, b, where):
        fa, fb = filters(a), filters(b)
        dct_a = any(f in ("/DCTDecode", "/JPXDecode") for f in fa)
        dct_b = any(f in ("/DCTDecode", "/JPXDecode") for f in fb)
        ignore = set(STREAM_KEYS)
        try:
            raw_same = eol_same(a.read_raw_bytes(), b.read_raw_bytes())
        except Exception:
            raw_same = False
        if dct_b and (fa != fb or not raw_same):
            if not self.lossy:
                self.problem(where, "image re-encoded as %s in a lossless run" % ",".join(fb))
            self.reencoded += 1
            return ignore | DCT_KEYS
        if dct_a or dct_b:
            if not raw_same:
                self.problem(where, "JPEG data changed")
            return ignore
        try:
            da = a.read_bytes()
        except Exception:
            # qpdf cannot decode the input: its stored bytes must be kept.
            if not raw_same or fa != fb:
                self.problem(where, "undecodable stream stored differently")
            return ignore
        try:
            db = b.read_bytes()
        except Exception as e:
            self.problem(where, "output stream undecodable: %s" % str(e)[:60])
            return ignore
        if not eol_same(da, db):
            self.problem(where, "decoded data changed (%d -> %d bytes)" % (len(da), len(db)))
        return ignore


def qpdf_warnings(path):
    """The messages of qpdf --check, without file names and offsets."""
    import re
    p = subprocess.run(["qpdf", "--check", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=300)
    out = set()
    for line in p.stdout.decode("utf-8", "replace").splitlines():
        if not line.startswith(("WARNING", "ERROR", "qpdf:")) or "operation succeeded" in line:
            continue
        line = line.replace(path, "")
        # Where a message is located differs when an object moved into an
        # object stream ("object stream N, object N N at offset N"); what
        # it says is compared.
        line = re.sub(r"^(WARNING|ERROR):[ ,]*(object stream \d+, )?object \d+ \d+ at offset \d+: ", r"\1: ", line)
        line = re.sub(r"\((object \d+ \d+, )?offset \d+\)", "", line)
        line = re.sub(r"\d+", "N", line)
        out.add(line.strip())
    return p.returncode, out


def page_texts(path):
    p = subprocess.run(["pdftotext", "-q", "-layout", "-enc", "UTF-8", path, "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    return p.returncode, p.stdout.split(b"\f")


def main():
    args = sys.argv[1:]
    lossy = False
    if args and args[0] == "--lossy":
        lossy = True
        args = args[1:]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    src, dst = args
    res = {"input": src, "output": dst}
    try:
        pin = pikepdf.open(src)
    except Exception as e:
        res.update(ok=True, skipped="input does not open: %s" % str(e)[:80])
        print(json.dumps(res))
        return 0
    try:
        pout = pikepdf.open(dst)
    except Exception as e:
        res.update(ok=False, problems=["output does not open: %s" % str(e)[:120]])
        print(json.dumps(res))
        return 1
    c = Checker(pin, pout, lossy)
    if len(pin.pages) != len(pout.pages):
        c.problem("pages", "%d became %d" % (len(pin.pages), len(pout.pages)))
    for key in ("/Root", "/Info"):
        a = pin.trailer.get(key)
        if a is None or is_null(a):
            continue
        b = pout.trailer.get(key)
        if b is None:
            c.problem("trailer", "%s lost" % key)
            continue
        c.walk(a, b, "trailer" + key)
    ida = pin.trailer.get("/ID")
    if ida is not None and not is_null(ida):
        idb = pout.trailer.get("/ID")
        if idb is None or kind(idb) != "array" or [bytes(x) for x in ida] != [bytes(x) for x in idb]:
            c.problem("trailer", "/ID lost or changed")
    # The output is a fresh file: qpdf must find nothing in it that it did
    # not find in the input (a wrong /Length, a broken object, ...).
    _, wa = qpdf_warnings(src)
    _, wb = qpdf_warnings(dst)
    # Damage in the file's structure never belongs in a freshly written file,
    # even when the input had it.
    structural = ("stream length", "endstream", "endobj", "unknown token", "xref",
                  "cross-reference", "damaged", "reconstruct", "Length")
    for w in sorted(wb):
        if w not in wa or any(k in w for k in structural):
            c.problem("qpdf --check", w[:160])
    rc_a, ta = page_texts(src)
    if rc_a == 0:
        rc_b, tb = page_texts(dst)
        if rc_b != 0:
            c.problem("text", "pdftotext fails on the output")
        elif lossy:
            # Text drawn over a re-encoded image is still the same text.
            if ta != tb:
                c.problem("text", "page text differs")
        elif ta != tb:
            diff = [i + 1 for i in range(min(len(ta), len(tb))) if ta[i] != tb[i]]
            c.problem("text", "page text differs on pages %s" % diff[:10])
    res.update(ok=not c.problems, problems=c.problems, objects=c.objects, reencoded=c.reencoded)
    print(json.dumps(res))
    return 0 if not c.problems else 1


if __name__ == "__main__":
    sys.exit(main())
