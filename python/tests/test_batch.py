"""python3 -m rk_pdfcompress.batch on a local Dask cluster over the corpus."""

import functools
import hashlib
import json
import os
import shutil
import subprocess
import sys

import pytest

import rk_pdfcompress as rk

distributed = pytest.importorskip("distributed", reason="Dask distributed is not installed")

from rk_pdfcompress import batch  # noqa: E402

OPTIONS = {"level": 1, "structure": "modern"}
ARGS = ["-l", "1", "--structure", "modern"]


def run_batch(env, *args):
    return subprocess.run([sys.executable, "-m", "rk_pdfcompress.batch", *args], env=env,
                          capture_output=True, text=True, timeout=120)


def read_lines(report):
    return [json.loads(line) for line in report.read_text().splitlines()]


def expected_result(path):
    """(code, output bytes, stats) of the single-file call with OPTIONS."""
    try:
        data = path.read_bytes()
    except OSError:
        return rk.E_CANNOT_READ, None, None
    try:
        out, stats = rk.compress_bytes(data, **OPTIONS)
    except rk.CompressError as exc:
        return exc.code, None, None
    return rk.OK, out, stats


@pytest.fixture(scope="module")
def inputs(corpus, tmp_path_factory):
    """The corpus files plus inputs that fail in different ways."""
    faults = tmp_path_factory.mktemp("faults")
    whole = (corpus / "google-doc-document.pdf").read_bytes()
    (faults / "truncated.pdf").write_bytes(whole[: len(whole) // 3])
    (faults / "text.pdf").write_bytes(b"a note, not a PDF\n")
    (faults / "nocatalog.pdf").write_bytes(b"%PDF-1.4\n1 0 obj\n<< /Foo 1 >>\nendobj\n")
    files = sorted(corpus.glob("*.pdf"))
    return files + [faults / "truncated.pdf", faults / "text.pdf", faults / "nocatalog.pdf",
                    faults / "missing.pdf"]


@pytest.fixture(scope="module")
def first_run(inputs, tmp_path_factory, python_env):
    outdir = tmp_path_factory.mktemp("batch") / "out"
    run = run_batch(python_env, "--workers", "2", *ARGS, "-o", str(outdir), *map(str, inputs))
    return run, outdir


def test_report_matches_single_file_results(inputs, first_run):
    run, outdir = first_run
    assert run.returncode == 1, run.stderr  # some inputs fail on purpose
    lines = read_lines(outdir / batch.REPORT_NAME)
    by_name = {line["name"]: line for line in lines}
    assert len(lines) == len(by_name) == len(inputs)
    assert set(by_name) == {p.name for p in inputs}
    for path in inputs:
        line = by_name[path.name]
        code, out, stats = expected_result(path)
        assert line["code"] == code, path.name
        if code == rk.OK:
            assert line["error"] == ""
            assert line["stats"] == stats, path.name
            assert (line["input_size"], line["output_size"], line["ratio"]) == (
                stats["input_size"], stats["output_size"], stats["ratio"])
            assert (outdir / path.name).read_bytes() == out, path.name
        else:
            assert line["error"] and line["stats"] is None and line["output_size"] is None
            assert not (outdir / path.name).exists()
    codes = {name: by_name[name]["code"] for name in
             ("libreoffice-writer-password.pdf", "nocatalog.pdf", "text.pdf",
              "missing.pdf")}
    assert codes == {"libreoffice-writer-password.pdf": rk.E_ENCRYPTED,
                     "nocatalog.pdf": rk.E_DAMAGED, "text.pdf": rk.E_NOT_PDF,
                     "missing.pdf": rk.E_CANNOT_READ}
    assert sum(line["code"] == rk.OK for line in lines) >= len(inputs) - 5
    assert not [p for p in outdir.iterdir() if p.name.startswith(".rk-")]


def test_second_run_resumes(inputs, first_run, python_env):
    _, outdir = first_run
    report = outdir / batch.REPORT_NAME
    before = report.read_text()
    stamps = {p.name: p.stat().st_mtime_ns for p in outdir.iterdir()}
    again = run_batch(python_env, "--workers", "2", *ARGS, "-o", str(outdir), *map(str, inputs))
    assert again.returncode == 0, again.stderr
    assert "skipped" in again.stderr
    assert report.read_text() == before
    assert {p.name: p.stat().st_mtime_ns for p in outdir.iterdir()} == stamps

    # Lines lost (and a line cut short by an interrupted run): only those
    # files run again, and the report stays one valid line per file.
    lines = before.splitlines()
    dropped = {json.loads(lines[i])["name"] for i in (0, -1)}
    report.write_text("\n".join(lines[1:-1]) + "\n" + lines[-1][:20])
    for name in dropped:
        if (outdir / name).exists():
            (outdir / name).unlink()
    third = run_batch(python_env, "--workers", "2", *ARGS, "-o", str(outdir), *map(str, inputs))
    assert third.returncode in (0, 1), third.stderr
    text = report.read_text().splitlines()
    assert text[: len(lines) - 1] == lines[1:-1] + [lines[-1][:20]]
    redone = [json.loads(line) for line in text[len(lines) - 1:]]
    assert {line["name"] for line in redone} == dropped
    assert sorted(line["name"] for line in lines_after_cut(text)) == sorted(p.name for p in inputs)
    for name in dropped:
        assert (outdir / name).exists() == (expected_result(
            next(p for p in inputs if p.name == name))[0] == rk.OK)


def lines_after_cut(text):
    """The entries of a report whose one cut-short line is skipped."""
    entries, bad = [], 0
    for line in text:
        try:
            entries.append(json.loads(line))
        except ValueError:
            bad += 1
    assert bad == 1
    return entries

@pytest.mark.parametrize("make_args", [
    lambda d: ["-o", str(d / "out"), str(d / "a" / "x.pdf"), str(d / "b" / "x.pdf")],
    lambda d: ["-o", str(d / "a"), str(d / "a" / "x.pdf")],
    lambda d: ["-o", str(d / "out"), str(d / "a" / batch.REPORT_NAME)],
], ids=["shared-base-name", "output-replaces-input", "input-named-like-the-report"])
def test_refused_before_anything_runs(tmp_path, python_env, make_args):
    for sub in ("a", "b"):
        (tmp_path / sub).mkdir()
        (tmp_path / sub / "x.pdf").write_bytes(b"%PDF-1.4\n")
    (tmp_path / "a" / batch.REPORT_NAME).write_text("")
    snapshot = sorted(map(str, tmp_path.rglob("*")))
    run = run_batch(python_env, "--workers", "1", *make_args(tmp_path))
    assert run.returncode == 2
    assert "nothing done" in run.stderr
    assert sorted(map(str, tmp_path.rglob("*"))) == snapshot



def test_workers_load_the_library_named_by_the_client(corpus, tmp_path, python_env):
    # The client never loads the library; the workers get its path from the
    # client's environment, here one that does not load.
    env = dict(python_env, RK_PDFCOMPRESS_LIBRARY=str(tmp_path / "absent.so"))
    outdir = tmp_path / "out"
    run = run_batch(env, "--workers", "1", "-o", str(outdir), str(corpus / "pdfkit.pdf"))
    assert run.returncode == 1, run.stderr
    (line,) = read_lines(outdir / batch.REPORT_NAME)
    assert line["code"] == batch.E_TASK_FAILED
    assert "LibraryNotFoundError" in line["error"] and "absent.so" in line["error"]

def _dying_task(attempts_dir, kinds, data, options):
    """Kills its worker process for the inputs named in kinds: "once" on the
    first attempt only, "always" on every attempt; otherwise compresses."""
    kind = kinds.get(hashlib.sha256(data).hexdigest())
    if kind:
        log = os.path.join(attempts_dir, kind)
        first = not os.path.exists(log)
        with open(log, "a") as f:
            f.write("attempt\n")
        if kind == "always" or first:
            os._exit(1)
    return batch.compress_task(data, options)


def test_killed_worker_is_retried_once_then_reported(corpus, tmp_path):
    import cloudpickle
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    names = ["habibi.pdf", "pdfkit.pdf", "imagemagick-lzw.pdf"]
    kinds = {hashlib.sha256((corpus / names[0]).read_bytes()).hexdigest(): "once",
             hashlib.sha256((corpus / names[1]).read_bytes()).hexdigest(): "always"}
    attempts = tmp_path / "attempts"
    attempts.mkdir()
    outdir = tmp_path / "out"
    outdir.mkdir()
    task = functools.partial(_dying_task, str(attempts), kinds)
    with batch.local_client(2) as client:
        # One task in flight, so that a death strikes only the file that caused it.
        failed = batch.run(client, [str(corpus / n) for n in names], str(outdir), OPTIONS,
                           task=task, window=1)
    assert failed == 1
    lines = {line["name"]: line for line in read_lines(outdir / batch.REPORT_NAME)}
    assert sorted(lines) == sorted(names)
    assert (attempts / "once").read_text().count("attempt") == 2
    assert (attempts / "always").read_text().count("attempt") == 2
    assert lines[names[0]]["code"] == rk.OK
    assert lines[names[0]]["stats"] == expected_result(corpus / names[0])[2]
    assert lines[names[1]]["code"] == batch.E_TASK_FAILED
    assert "KilledWorker" in lines[names[1]]["error"]
    assert not (outdir / names[1]).exists()
    assert lines[names[2]]["code"] == rk.OK
