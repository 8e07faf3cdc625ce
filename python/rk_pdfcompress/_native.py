"""Loading librk_pdfcompress and declaring its C interface for ctypes."""

import ctypes
import ctypes.util
import os
import threading

LIBRARY_ENV = "RK_PDFCOMPRESS_LIBRARY"


class LibraryNotFoundError(OSError):
    """librk_pdfcompress could not be loaded."""


# Result codes of the context functions (PDFCOMPRESS_OK, PDFCOMPRESS_E_*).
OK = 0
E_INVALID_ARGUMENT = 1
E_CANNOT_READ = 2
E_NOT_PDF = 3
E_ENCRYPTED = 4
E_DAMAGED = 5
E_NO_PAGES = 6
E_OUT_OF_MEMORY = 7
E_LIMIT = 8
E_CANNOT_WRITE = 9
E_CANCELLED = 10
E_UNSUPPORTED = 11
E_INTERNAL = 12

# Output structures (PDFCOMPRESS_STRUCTURE_*).
STRUCTURE_CLASSIC = 0
STRUCTURE_MODERN = 1

# int32_t (*progress)(void *user, int32_t stage, double fraction)
PROGRESS_FUNC = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32, ctypes.c_double)


class Options(ctypes.Structure):
    """The C record pdfcompress_options, field for field in declaration order."""

    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("level", ctypes.c_int32),
        ("lossless", ctypes.c_int32),
        ("structure", ctypes.c_int32),
        ("never_larger", ctypes.c_int32),
        ("deflate_effort", ctypes.c_int32),
        ("progress", PROGRESS_FUNC),
        ("progress_user", ctypes.c_void_p),
        ("threads", ctypes.c_int32),
        ("reserved0", ctypes.c_int32),
        ("max_input_bytes", ctypes.c_int64),
        ("max_stream_decoded", ctypes.c_int64),
        ("max_job_decoded", ctypes.c_int64),
        ("max_image_pixels", ctypes.c_int64),
        ("target_dpi", ctypes.c_int32),
        ("reencode_icc", ctypes.c_int32),
    ]


_lib = None
_lock = threading.Lock()


def _candidates():
    path = os.environ.get(LIBRARY_ENV)
    if path:
        # An explicit choice is the only one tried: falling back to another
        # copy would hide a wrong setting.
        return [path]
    found = ctypes.util.find_library("rk_pdfcompress")
    names = [found] if found else []
    names.append("librk_pdfcompress.so")
    return names


def _declare(lib):
    ctx_p = ctypes.c_void_p
    opts_p = ctypes.POINTER(Options)
    u8_pp = ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))
    size_p = ctypes.POINTER(ctypes.c_size_t)
    sigs = {
        "pdfcompress_options_init_size": (None, [opts_p, ctypes.c_size_t]),
        "pdfcompress_ctx_new": (ctx_p, []),
        "pdfcompress_ctx_free": (None, [ctx_p]),
        "pdfcompress_ctx_file": (ctypes.c_int32, [ctx_p, ctypes.c_char_p, ctypes.c_char_p, opts_p]),
        "pdfcompress_ctx_buffer": (ctypes.c_int32,
                                   [ctx_p, ctypes.c_char_p, ctypes.c_size_t, u8_pp, size_p, opts_p]),
        "pdfcompress_ctx_error_code": (ctypes.c_int32, [ctx_p]),
        "pdfcompress_ctx_error": (ctypes.c_char_p, [ctx_p]),
        "pdfcompress_ctx_stats": (ctypes.c_char_p, [ctx_p]),
        "pdfcompress_free": (None, [ctypes.c_void_p]),
        "pdfcompress_version": (ctypes.c_char_p, []),
    }
    for name, (restype, argtypes) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


def load_library():
    """Returns the loaded library, loading it on first use.

    The library is the file named by the environment variable
    RK_PDFCOMPRESS_LIBRARY when it is set, otherwise librk_pdfcompress.so
    as the system's loader finds it. Raises LibraryNotFoundError.
    """
    global _lib
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is not None:
            return _lib
        errors = []
        for name in _candidates():
            try:
                lib = ctypes.CDLL(name)
                _declare(lib)
            except (OSError, AttributeError) as exc:
                errors.append(f"{name}: {exc}")
                continue
            _lib = lib
            return lib
        raise LibraryNotFoundError(
            "cannot load librk_pdfcompress (set %s to the path of librk_pdfcompress.so): %s"
            % (LIBRARY_ENV, "; ".join(errors)))
