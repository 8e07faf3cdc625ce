"""compress_file and compress_bytes on top of the library's job contexts."""

import ctypes
import enum
import json
import os

from . import _native
from .errors import error_for

_STRUCTURES = {"classic": _native.STRUCTURE_CLASSIC, "modern": _native.STRUCTURE_MODERN}


class Stage(enum.IntEnum):
    """Stages reported to a progress callback, in this order."""

    LOAD = 1     # reading and finding the objects
    OBJECTS = 2  # re-encoding streams and images
    WRITE = 3    # building the new file
    VERIFY = 4   # checking the new file
    STORE = 5    # writing it out


def _int(name, value):
    # bool is accepted for the flags; other types are refused here so that a
    # float or a string does not reach the C record truncated or as garbage.
    if isinstance(value, bool):
        return int(value)
    if not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return value


class _Job:
    """Holds the C options record and the progress trampoline of one call.

    The trampoline object must stay alive while the library may call it, so
    the job keeps it until the call returns.
    """

    def __init__(self, level, lossless, structure, never_larger, deflate_effort, threads,
                 max_input_bytes, max_stream_decoded, max_job_decoded, max_image_pixels,
                 target_dpi, reencode_icc, progress):
        self.lib = _native.load_library()
        opts = _native.Options()
        # The record as this package declares it: a newer library fills only
        # these bytes and gives the fields beyond them their defaults.
        self.lib.pdfcompress_options_init_size(ctypes.byref(opts), ctypes.sizeof(opts))
        if structure not in _STRUCTURES:
            raise ValueError(f"structure must be 'modern' or 'classic', not {structure!r}")
        opts.structure = _STRUCTURES[structure]
        opts.level = _int("level", level)
        opts.lossless = _int("lossless", lossless)
        opts.never_larger = _int("never_larger", never_larger)
        opts.deflate_effort = _int("deflate_effort", deflate_effort)
        opts.threads = _int("threads", threads)
        opts.reencode_icc = _int("reencode_icc", reencode_icc)
        # Values outside the C types' range would wrap around silently.
        for name, value, bits in (("level", level, 32), ("deflate_effort", deflate_effort, 32),
                                  ("threads", threads, 32), ("target_dpi", target_dpi, 32),
                                  ("max_input_bytes", max_input_bytes, 64),
                                  ("max_stream_decoded", max_stream_decoded, 64),
                                  ("max_job_decoded", max_job_decoded, 64),
                                  ("max_image_pixels", max_image_pixels, 64)):
            value = _int(name, value)
            if not -(1 << (bits - 1)) <= value < (1 << (bits - 1)):
                raise ValueError(f"{name} out of range: {value}")
            setattr(opts, name, value)
        self.callback_error = None
        self.trampoline = None
        if progress is not None:
            if not callable(progress):
                raise TypeError("progress must be callable")
            self.trampoline = _native.PROGRESS_FUNC(self._make_trampoline(progress))
            opts.progress = self.trampoline
        self.opts = opts

    def _make_trampoline(self, progress):
        def trampoline(_user, stage, fraction):
            # An exception cannot cross the C frames: keep it, cancel the
            # job, and raise it in the caller once the library has returned.
            if self.callback_error is not None:
                return 1
            try:
                try:
                    stage = Stage(stage)
                except ValueError:
                    pass
                return 1 if progress(stage, fraction) else 0
            except BaseException as exc:  # noqa: B036 - re-raised after the call
                self.callback_error = exc
                return 1
        return trampoline

    def run(self, call):
        """Runs call(ctx, opts_pointer) on a fresh context.

        Returns the statistics dict; raises the CompressError subclass of
        the result code, or the progress callback's own exception.
        """
        lib = self.lib
        ctx = lib.pdfcompress_ctx_new()
        if not ctx:
            raise MemoryError("pdfcompress_ctx_new failed")
        try:
            code = call(ctx, ctypes.byref(self.opts))
            if self.callback_error is not None:
                raise self.callback_error
            if code != _native.OK:
                message = (lib.pdfcompress_ctx_error(ctx) or b"").decode("utf-8", "replace")
                raise error_for(code, message)
            return json.loads(lib.pdfcompress_ctx_stats(ctx).decode("utf-8"))
        finally:
            lib.pdfcompress_ctx_free(ctx)
            self.callback_error = None


def _fspath(path):
    return os.fsencode(os.fspath(path))


def compress_file(src, dst, *, level=0, lossless=False, structure="classic", never_larger=False,
                  deflate_effort=0, threads=0, max_input_bytes=0, max_stream_decoded=0,
                  max_job_decoded=0, max_image_pixels=0, target_dpi=0, reencode_icc=False,
                  progress=None):
    """Compresses the PDF file src into dst and returns the statistics dict.

    dst may equal src. On failure nothing is written and the CompressError
    subclass of the library's result code is raised. progress, when given,
    is called as progress(stage, fraction); a true result cancels the job
    (CancelledError).
    """
    job = _Job(level, lossless, structure, never_larger, deflate_effort, threads,
               max_input_bytes, max_stream_decoded, max_job_decoded, max_image_pixels,
               target_dpi, reencode_icc, progress)
    src_b, dst_b = _fspath(src), _fspath(dst)
    return job.run(lambda ctx, opts: job.lib.pdfcompress_ctx_file(ctx, src_b, dst_b, opts))


def compress_bytes(data, *, level=0, lossless=False, structure="classic", never_larger=False,
                   deflate_effort=0, threads=0, max_input_bytes=0, max_stream_decoded=0,
                   max_job_decoded=0, max_image_pixels=0, target_dpi=0, reencode_icc=False,
                   progress=None):
    """Compresses a PDF held in memory; returns (output_bytes, stats_dict).

    data is any bytes-like object. Options and errors as compress_file.
    """
    if not isinstance(data, bytes):
        data = bytes(memoryview(data))
    job = _Job(level, lossless, structure, never_larger, deflate_effort, threads,
               max_input_bytes, max_stream_decoded, max_job_decoded, max_image_pixels,
               target_dpi, reencode_icc, progress)
    out = ctypes.POINTER(ctypes.c_ubyte)()
    out_len = ctypes.c_size_t(0)
    result = []

    def call(ctx, opts):
        code = job.lib.pdfcompress_ctx_buffer(ctx, data, len(data), ctypes.byref(out),
                                              ctypes.byref(out_len), opts)
        if out:
            # Copy and release at once, whatever the code, so that no path
            # leaks the library's buffer.
            try:
                result.append(ctypes.string_at(out, out_len.value))
            finally:
                job.lib.pdfcompress_free(out)
        return code

    stats = job.run(call)
    return (result[0] if result else b""), stats
