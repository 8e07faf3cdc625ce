"""Compressing many files on a Dask distributed cluster.

The client (this process) reads every input, sends its bytes to a worker as
one task, and writes the output and the report line when the task returns.
Workers therefore need the package and the library but no shared
filesystem. At most a few tasks per worker are in flight, so the client
does not hold the whole batch in memory.
"""

import argparse
import contextlib
import json
import os
import sys
import tempfile
import warnings

from . import _native

REPORT_NAME = "report.jsonl"

# Code of a report line for a file whose task gave no result from the
# library: its worker died on both attempts, or the task raised (the library
# could not be loaded on the worker, say).
E_TASK_FAILED = -1

# Compression options the command line can set, with their types.
OPTION_FLAGS = [
    ("level", int), ("deflate_effort", int), ("threads", int), ("max_input_bytes", int),
    ("max_stream_decoded", int), ("max_job_decoded", int), ("max_image_pixels", int),
]


def compress_task(data, options):
    """Runs on a worker: compresses data with the library loaded there.

    Library failures are results (code and text), not exceptions, so that
    they are not retried; anything else raises and is retried once by Dask.
    """
    import rk_pdfcompress
    try:
        out, stats = rk_pdfcompress.compress_bytes(data, **options)
    except rk_pdfcompress.CompressError as exc:
        return {"code": exc.code, "error": exc.message, "stats": None, "output": None}
    return {"code": _native.OK, "error": "", "stats": stats, "output": out}


def check_names(files, outdir):
    """Reasons to refuse the batch before anything runs; [] when none.

    Outputs are OUTDIR/<basename>: two inputs with one base name would write
    one output, and an output that is an input would replace it.
    """
    problems = []
    seen = {}
    for path in files:
        name = os.path.basename(path)
        if not name:
            problems.append(f"{path}: not a file name")
            continue
        if name == REPORT_NAME:
            problems.append(f"{path}: its output would replace the report {REPORT_NAME}")
        if name in seen:
            problems.append(f"{path} and {seen[name]} share the base name {name}")
        seen.setdefault(name, path)
        out = os.path.join(outdir, name)
        same = os.path.realpath(out) == os.path.realpath(path)
        if not same and os.path.exists(out) and os.path.exists(path):
            same = os.path.samefile(out, path)
        if same:
            problems.append(f"{path}: its output {out} would replace it")
    return problems


def read_report(path):
    """Names already in the report (any result). A line cut short by an
    interrupted run is ignored, so that file runs again."""
    done = set()
    try:
        with open(path, "rb") as f:
            for raw in f:
                try:
                    entry = json.loads(raw)
                except ValueError:
                    continue
                if isinstance(entry, dict) and "name" in entry:
                    done.add(entry["name"])
    except FileNotFoundError:
        pass
    return done


def _write_atomic(path, data):
    # A temporary file beside the target, renamed over it: a reader never
    # sees half an output, and a failure leaves no partial file.
    fd, tmp = tempfile.mkstemp(prefix=".rk-", suffix=".tmp", dir=os.path.dirname(path) or ".")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


class _Report:
    """Appends one JSON line per file to the report, flushed at once."""

    def __init__(self, path):
        self.f = open(path, "ab")
        # Start on a fresh line after a line cut short by an interrupted run.
        if self.f.tell() > 0:
            with open(path, "rb") as r:
                r.seek(-1, os.SEEK_END)
                if r.read(1) != b"\n":
                    self.f.write(b"\n")

    def add(self, entry):
        self.f.write(json.dumps(entry).encode("utf-8") + b"\n")
        self.f.flush()

    def close(self):
        self.f.close()


def _entry(name, input_size, code, error, stats=None):
    return {
        "name": name,
        "input_size": input_size,
        "output_size": stats["output_size"] if stats else None,
        "ratio": stats["ratio"] if stats else None,
        "code": code,
        "error": error,
        "stats": stats,
    }


class _Status:
    """One updated line on stderr: files done and bytes saved."""

    def __init__(self, total, stream):
        self.total, self.stream = total, stream
        self.done = self.failed = self.saved = 0

    def update(self, entry):
        self.done += 1
        if entry["code"] != _native.OK:
            self.failed += 1
        elif entry["stats"]:
            self.saved += entry["stats"]["saved_bytes"]
        if self.stream is not None:
            failed = f", {self.failed} failed" if self.failed else ""
            # "\x1b[K" clears what a longer previous line left behind.
            self.stream.write(f"\r{self.done}/{self.total} files{failed}, "
                              f"{self.saved} bytes saved\x1b[K")
            self.stream.flush()

    def finish(self):
        if self.stream is not None and self.done:
            self.stream.write("\n")
            self.stream.flush()


def run(client, files, outdir, options, *, task=compress_task, status_stream=None, window=None):
    """Compresses files (not yet in the report) into outdir on client's cluster.

    Every file gets its report line as it finishes. Returns the number of
    files that failed. task(data, options) is the function run on a worker.
    """
    from distributed import as_completed

    report = _Report(os.path.join(outdir, REPORT_NAME))
    status = _Status(len(files), status_stream)
    if window is None:
        workers = len(client.scheduler_info().get("workers", {})) or 1
        window = 2 * workers
    pending = iter(files)
    running = {}
    queue = as_completed()

    def finish(entry):
        report.add(entry)
        status.update(entry)

    def submit_next():
        # Reads inputs until one is submitted; unreadable ones are reported.
        for path in pending:
            name = os.path.basename(path)
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError as exc:
                finish(_entry(name, None, _native.E_CANNOT_READ, f"{path}: {exc.strerror or exc}"))
                continue
            with warnings.catch_warnings():
                # Inputs travel inside the task on purpose: a retried task
                # must find its input even when its worker died.
                warnings.filterwarnings("ignore", message="Large object of size")
                future = client.submit(task, data, options, pure=False, retries=1)
            running[future] = (path, len(data))
            queue.add(future)
            return True
        return False

    try:
        for _ in range(window):
            if not submit_next():
                break
        for future in queue:
            path, size = running.pop(future)
            name = os.path.basename(path)
            if future.status == "finished":
                result = future.result()
                entry = _entry(name, size, result["code"], result["error"], result["stats"])
                if result["code"] == _native.OK:
                    try:
                        _write_atomic(os.path.join(outdir, name), result["output"])
                    except OSError as exc:
                        entry = _entry(name, size, _native.E_CANNOT_WRITE,
                                       f"{os.path.join(outdir, name)}: {exc.strerror or exc}")
            else:
                try:
                    exc = future.exception()
                except BaseException as cancelled:  # a future the scheduler cancelled
                    exc = cancelled
                entry = _entry(name, size, E_TASK_FAILED, f"{type(exc).__name__}: {exc}")
            future.release()
            finish(entry)
            submit_next()
    finally:
        report.close()
        status.finish()
    return status.failed


@contextlib.contextmanager
def local_client(n_workers):
    """A client of a new cluster of n_workers processes on 127.0.0.1.

    Workers get RK_PDFCOMPRESS_LIBRARY from this process. A task whose
    worker dies runs once more; a second death fails it (KilledWorker).
    """
    import dask
    from distributed import Client, LocalCluster

    env = {}
    if os.environ.get(_native.LIBRARY_ENV):
        env[_native.LIBRARY_ENV] = os.environ[_native.LIBRARY_ENV]
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        with LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                          host="127.0.0.1", dashboard_address=None, env=env) as cluster, \
                Client(cluster) as client:
            yield client


@contextlib.contextmanager
def remote_client(address):
    from distributed import Client

    with Client(address) as client:
        yield client


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="python3 -m rk_pdfcompress.batch",
        description="Compress PDF files into OUTDIR on a Dask distributed cluster, one task "
                    "per file, with a JSON-lines report OUTDIR/report.jsonl. Files already "
                    "in the report are skipped.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running scheduler, e.g. tcp://host:8786")
    where.add_argument("--workers", metavar="N", type=int,
                       help="a local cluster of N worker processes (default: one per core)")
    parser.add_argument("-o", "--output", metavar="OUTDIR", required=True)
    parser.add_argument("-l", "--level", type=int, default=0)
    parser.add_argument("--lossless", action="store_true")
    parser.add_argument("--structure", choices=["classic", "modern"], default="classic")
    parser.add_argument("--never-larger", action="store_true")
    parser.add_argument("--deflate-effort", type=int, default=0)
    parser.add_argument("--threads", type=int, default=None,
                        help="library threads per file (default: cores / workers on a local "
                             "cluster, the library's choice on a remote one)")
    for name, typ in OPTION_FLAGS[3:]:
        parser.add_argument("--" + name.replace("_", "-"), type=typ, default=0)
    parser.add_argument("files", metavar="FILE", nargs="+")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    return args


def main(argv=None):
    args = parse_args(argv)
    outdir = args.output
    problems = check_names(args.files, outdir)
    if problems:
        for p in problems:
            print(f"rk_pdfcompress.batch: {p}", file=sys.stderr)
        print("rk_pdfcompress.batch: nothing done", file=sys.stderr)
        return 2
    try:
        os.makedirs(outdir, exist_ok=True)
    except OSError as exc:
        print(f"rk_pdfcompress.batch: {outdir}: {exc.strerror or exc}", file=sys.stderr)
        return 2
    done = read_report(os.path.join(outdir, REPORT_NAME))
    todo = [f for f in args.files if os.path.basename(f) not in done]
    skipped = len(args.files) - len(todo)
    if skipped:
        print(f"rk_pdfcompress.batch: {skipped} file(s) already in the report, skipped",
              file=sys.stderr)
    if not todo:
        return 0

    n_workers = args.workers or os.cpu_count() or 1
    threads = args.threads
    if threads is None:
        threads = max(1, (os.cpu_count() or 1) // n_workers) if args.scheduler is None else 0
    options = {"level": args.level, "lossless": args.lossless, "structure": args.structure,
               "never_larger": args.never_larger, "deflate_effort": args.deflate_effort,
               "threads": threads}
    for name, _ in OPTION_FLAGS[3:]:
        options[name] = getattr(args, name)

    import logging
    logging.getLogger("distributed").setLevel(logging.ERROR)
    connect = remote_client(args.scheduler) if args.scheduler else local_client(n_workers)
    status_stream = sys.stderr if sys.stderr.isatty() else None
    with connect as client:
        failed = run(client, todo, outdir, options, status_stream=status_stream)
    if failed:
        print(f"rk_pdfcompress.batch: {failed} of {len(todo)} file(s) failed; see "
              f"{os.path.join(outdir, REPORT_NAME)}", file=sys.stderr)
    return 1 if failed else 0
