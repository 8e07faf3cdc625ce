"""compress_file and compress_bytes against the library and independent readers."""

import subprocess
import sys
import threading

import pytest

import rk_pdfcompress as rk

# Small corpus files of different producers; one with images the lossy path
# re-encodes (google-doc-document.pdf) and one that grows when rewritten
# (pdflatex-outline.pdf).
SAMPLES = ["google-doc-document.pdf", "imagemagick-lzw.pdf", "pdflatex-outline.pdf",
           "inline-image.pdf", "with-attachment.pdf"]
IMAGES = "google-doc-document.pdf"
GROWS = "pdflatex-outline.pdf"

OPTION_SETS = [{}, {"level": 2}, {"structure": "modern", "lossless": True, "deflate_effort": 3}]


@pytest.mark.parametrize("options", OPTION_SETS, ids=["default", "level2", "modern-lossless"])
@pytest.mark.parametrize("name", SAMPLES)
def test_bytes_and_file_give_the_same_output(corpus, tmp_path, name, options):
    src = corpus / name
    out, stats = rk.compress_bytes(src.read_bytes(), **options)
    file_stats = rk.compress_file(src, tmp_path / "out.pdf", **options)
    assert (tmp_path / "out.pdf").read_bytes() == out
    assert stats == file_stats
    assert stats["input_size"] == src.stat().st_size
    assert stats["output_size"] == len(out)
    # Bytes-like inputs other than bytes take the same path.
    assert rk.compress_bytes(bytearray(src.read_bytes()), **options)[0] == out


def test_output_opens_with_an_independent_reader(corpus):
    pikepdf = pytest.importorskip("pikepdf")
    import io
    for name in SAMPLES:
        out, _ = rk.compress_bytes((corpus / name).read_bytes(), structure="modern")
        with pikepdf.open(corpus / name) as before, pikepdf.open(io.BytesIO(out)) as after:
            assert len(after.pages) == len(before.pages), name


ERROR_CASES = [
    # (corpus file or raw bytes, exception class, code)
    ("libreoffice-writer-password.pdf", rk.EncryptedError, rk.E_ENCRYPTED),
    # Objects, but no catalog and no page: nothing a reader could show.
    (b"%PDF-1.4\n1 0 obj\n<< /Foo 1 >>\nendobj\n", rk.DamagedError, rk.E_DAMAGED),
    (b"this is plain text, not a PDF\n", rk.NotPdfError, rk.E_NOT_PDF),
    (b"", rk.NotPdfError, rk.E_NOT_PDF),
]


@pytest.mark.parametrize("source,cls,code", ERROR_CASES, ids=["encrypted", "damaged", "text", "empty"])
def test_failures_carry_the_result_code(corpus, tmp_path, source, cls, code):
    if isinstance(source, bytes):
        src = tmp_path / "in.pdf"
        src.write_bytes(source)
    else:
        src = corpus / source
    with pytest.raises(cls) as from_bytes:
        rk.compress_bytes(src.read_bytes())
    dst = tmp_path / "out.pdf"
    with pytest.raises(cls) as from_file:
        rk.compress_file(src, dst)
    for exc in (from_bytes.value, from_file.value):
        assert isinstance(exc, rk.CompressError)
        assert exc.code == code
        assert exc.message and exc.message in str(exc)
    assert not dst.exists()


@pytest.mark.parametrize("name,reason", [("absent.pdf", "No such file or directory"),
                                         ("folder.pdf", "Is a directory")])
def test_unreadable_input_path_is_cannot_read(lib, tmp_path, name, reason):
    (tmp_path / "folder.pdf").mkdir()
    with pytest.raises(rk.CannotReadError) as info:
        rk.compress_file(tmp_path / name, tmp_path / "out.pdf")
    assert info.value.code == rk.E_CANNOT_READ
    assert info.value.message.endswith(": " + reason)
    assert not (tmp_path / "out.pdf").exists()


def test_unknown_code_maps_to_the_base_class_and_exceptions_pickle():
    import pickle
    exc = rk.error_for(99, "new failure")
    assert type(exc) is rk.CompressError and exc.code == 99
    again = pickle.loads(pickle.dumps(rk.error_for(rk.E_LIMIT, "too big")))
    assert type(again) is rk.LimitError and (again.code, again.message) == (rk.E_LIMIT, "too big")


def test_lossless_and_level_change_image_handling(corpus):
    data = (corpus / IMAGES).read_bytes()
    _, lossy = rk.compress_bytes(data)
    _, lossless = rk.compress_bytes(data, lossless=True)
    _, strong = rk.compress_bytes(data, level=2)
    assert lossy["images_reencoded"] > 0
    assert lossless["images_reencoded"] == 0
    assert strong["output_size"] < lossy["output_size"]


def _header_version(data):
    assert data.startswith(b"%PDF-")
    return tuple(int(n) for n in data[5:8].split(b"."))


@pytest.mark.parametrize("structure,lowest,marker", [
    ("classic", (1, 4), b"\nxref"),
    ("modern", (1, 5), b"/XRef"),
])
def test_structure_selects_the_file_layout(corpus, structure, lowest, marker):
    data = (corpus / SAMPLES[1]).read_bytes()
    out, stats = rk.compress_bytes(data, structure=structure)
    assert stats["structure"] == structure
    # Classic is always 1.4; modern is 1.5 or the input's higher version.
    expected = lowest if structure == "classic" else max(lowest, _header_version(data))
    assert _header_version(out) == expected
    assert marker in out
    if structure == "modern":
        assert b"/ObjStm" in out and b"\nxref" not in out


def test_never_larger_keeps_an_input_that_would_grow(corpus):
    data = (corpus / GROWS).read_bytes()
    grown, stats = rk.compress_bytes(data)
    assert len(grown) > len(data) and not stats["input_kept"]
    kept, stats = rk.compress_bytes(data, never_larger=True)
    assert kept == data and stats["input_kept"]


def test_input_limit(corpus):
    data = (corpus / SAMPLES[1]).read_bytes()
    with pytest.raises(rk.LimitError) as info:
        rk.compress_bytes(data, max_input_bytes=len(data) - 1)
    assert info.value.code == rk.E_LIMIT
    rk.compress_bytes(data, max_input_bytes=len(data))


@pytest.mark.parametrize("options,exc", [
    ({"colour": True}, TypeError),
    ({"structure": "compact"}, ValueError),
    ({"level": 1.5}, TypeError),
    ({"max_input_bytes": 1 << 63}, ValueError),
    ({"progress": 3}, TypeError),
    ({"deflate_effort": 99}, rk.InvalidArgumentError),
    ({"threads": -1}, rk.InvalidArgumentError),
])
def test_bad_options_are_refused(corpus, options, exc):
    with pytest.raises(exc):
        rk.compress_bytes((corpus / SAMPLES[1]).read_bytes(), **options)


def test_progress_reports_every_stage_in_order(corpus):
    calls = []
    rk.compress_bytes((corpus / IMAGES).read_bytes(),
                      progress=lambda stage, fraction: calls.append((stage, fraction)))
    stages = [stage for stage, _ in calls]
    assert stages == sorted(stages)
    assert set(stages) == set(rk.Stage)
    assert all(isinstance(stage, rk.Stage) for stage in stages)
    assert all(0.0 <= fraction <= 1.0 for _, fraction in calls)


@pytest.mark.parametrize("cancel_at", [rk.Stage.LOAD, rk.Stage.OBJECTS, rk.Stage.STORE])
def test_progress_cancels(corpus, tmp_path, cancel_at):
    dst = tmp_path / "out.pdf"
    with pytest.raises(rk.CancelledError) as info:
        rk.compress_file(corpus / IMAGES, dst, progress=lambda stage, fraction: stage >= cancel_at)
    assert info.value.code == rk.E_CANCELLED
    assert not dst.exists()


def test_exception_in_progress_propagates_and_stops_the_job(corpus, tmp_path):
    class Stop(Exception):
        pass

    def progress(stage, fraction):
        raise Stop(stage)

    dst = tmp_path / "out.pdf"
    with pytest.raises(Stop):
        rk.compress_file(corpus / IMAGES, dst, progress=progress)
    assert not dst.exists()
    # The next call on the same thread is unaffected.
    rk.compress_file(corpus / IMAGES, dst)


def test_threads_compress_at_the_same_time(corpus):
    data = {name: (corpus / name).read_bytes() for name in SAMPLES}
    expected = {name: rk.compress_bytes(d, structure="modern")[0] for name, d in data.items()}
    results, errors = {}, []

    def work(index):
        try:
            for name in SAMPLES[index:] + SAMPLES[:index]:
                results[(index, name)] = rk.compress_bytes(data[name], structure="modern")[0]
        except Exception as exc:  # reported by the assertion below
            errors.append(exc)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    assert not errors
    assert all(out == expected[name] for (_, name), out in results.items())
    assert len(results) == 4 * len(SAMPLES)


def test_library_path_from_the_environment(lib, tmp_path, python_env):
    code = ("import rk_pdfcompress as rk\n"
            "try:\n    rk.compress_bytes(b'')\n"
            "except rk.LibraryNotFoundError as e:\n    print('missing', e)\n")
    env = dict(python_env, RK_PDFCOMPRESS_LIBRARY=str(tmp_path / "nothing.so"))
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True)
    assert run.stdout.startswith("missing") and "RK_PDFCOMPRESS_LIBRARY" in run.stdout
    assert "nothing.so" in run.stdout


def test_version():
    assert isinstance(rk.__version__, str) and rk.__version__[0].isdigit()
    # The package and the library it loads are one release.
    assert rk.library_version() == rk.__version__


def test_resolution_options_are_passed(corpus):
    data = (corpus / "generated" / "photo-dct-3000x2000.pdf").read_bytes()
    plain, _ = rk.compress_bytes(data, level=1)
    scaled, stats = rk.compress_bytes(data, level=1, target_dpi=72)
    assert len(scaled) < len(plain) and stats["images_reencoded"] == 1
    with pytest.raises(rk.InvalidArgumentError):
        rk.compress_bytes(data, target_dpi=-1)
