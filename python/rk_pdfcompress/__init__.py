"""Make PDF files smaller with librk_pdfcompress, through its C interface.

The library is loaded on first use from the path in the environment
variable RK_PDFCOMPRESS_LIBRARY, or else as librk_pdfcompress.so from the
system's loader path.
"""

from ._compress import Stage, compress_bytes, compress_file
from ._native import (E_CANCELLED, E_CANNOT_READ, E_CANNOT_WRITE, E_DAMAGED, E_ENCRYPTED,
                      E_INTERNAL, E_INVALID_ARGUMENT, E_LIMIT, E_NO_PAGES, E_NOT_PDF,
                      E_OUT_OF_MEMORY, E_UNSUPPORTED, LIBRARY_ENV, OK, LibraryNotFoundError,
                      load_library)
from .errors import (ERROR_CLASSES, CancelledError, CannotReadError, CannotWriteError,
                     CompressError, DamagedError, EncryptedError, InternalError,
                     InvalidArgumentError, LimitError, NoPagesError, NotPdfError,
                     OutOfMemoryError, UnsupportedError, error_for)

__version__ = "0.2.0"


def library_version():
    """The loaded library's version ("MAJOR.MINOR.PATCH")."""
    return load_library().pdfcompress_version().decode()


__all__ = [
    "compress_file", "compress_bytes", "Stage", "load_library", "LIBRARY_ENV",
    "LibraryNotFoundError", "CompressError", "InvalidArgumentError", "CannotReadError",
    "NotPdfError", "EncryptedError", "DamagedError", "NoPagesError", "OutOfMemoryError",
    "LimitError", "CannotWriteError", "CancelledError", "UnsupportedError", "InternalError",
    "ERROR_CLASSES", "error_for", "OK", "E_INVALID_ARGUMENT", "E_CANNOT_READ", "E_NOT_PDF",
    "E_ENCRYPTED", "E_DAMAGED", "E_NO_PAGES", "E_OUT_OF_MEMORY", "E_LIMIT", "E_CANNOT_WRITE",
    "E_CANCELLED", "E_UNSUPPORTED", "E_INTERNAL", "__version__", "library_version",
]
