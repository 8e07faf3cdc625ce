"""Exceptions raised for the library's result codes."""

from . import _native


class CompressError(Exception):
    """A job failed. .code is the library's PDFCOMPRESS_E_* value, .message its text."""

    code = _native.E_INTERNAL

    def __init__(self, code, message=""):
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self):
        return f"{self.message or 'failed'} (code {self.code})"


class InvalidArgumentError(CompressError):
    """Bad options or arguments (PDFCOMPRESS_E_INVALID_ARGUMENT)."""
    code = _native.E_INVALID_ARGUMENT


class CannotReadError(CompressError):
    """The input cannot be opened or read (PDFCOMPRESS_E_CANNOT_READ)."""
    code = _native.E_CANNOT_READ


class NotPdfError(CompressError):
    """No PDF header or no PDF objects (PDFCOMPRESS_E_NOT_PDF)."""
    code = _native.E_NOT_PDF


class EncryptedError(CompressError):
    """An encrypted document, refused (PDFCOMPRESS_E_ENCRYPTED)."""
    code = _native.E_ENCRYPTED


class DamagedError(CompressError):
    """Damaged beyond repair (PDFCOMPRESS_E_DAMAGED)."""
    code = _native.E_DAMAGED


class NoPagesError(CompressError):
    """A document without pages (PDFCOMPRESS_E_NO_PAGES)."""
    code = _native.E_NO_PAGES


class OutOfMemoryError(CompressError):
    """Memory ran out (PDFCOMPRESS_E_OUT_OF_MEMORY)."""
    code = _native.E_OUT_OF_MEMORY


class LimitError(CompressError):
    """A limit of the options was exceeded (PDFCOMPRESS_E_LIMIT)."""
    code = _native.E_LIMIT


class CannotWriteError(CompressError):
    """The output cannot be written (PDFCOMPRESS_E_CANNOT_WRITE)."""
    code = _native.E_CANNOT_WRITE


class CancelledError(CompressError):
    """The progress callback asked to stop (PDFCOMPRESS_E_CANCELLED)."""
    code = _native.E_CANCELLED


class UnsupportedError(CompressError):
    """The output structure cannot hold the document (PDFCOMPRESS_E_UNSUPPORTED)."""
    code = _native.E_UNSUPPORTED


class InternalError(CompressError):
    """A failure without a more precise reason (PDFCOMPRESS_E_INTERNAL)."""
    code = _native.E_INTERNAL


ERROR_CLASSES = {cls.code: cls for cls in (
    InvalidArgumentError, CannotReadError, NotPdfError, EncryptedError, DamagedError,
    NoPagesError, OutOfMemoryError, LimitError, CannotWriteError, CancelledError,
    UnsupportedError, InternalError)}


def error_for(code, message=""):
    """The exception for a result code; CompressError itself for a code this module does not know."""
    return ERROR_CLASSES.get(code, CompressError)(code, message)
