"""Shared fixtures: the library (skip when it cannot be loaded) and the corpus."""

import os
import pathlib
import sys

import pytest

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[1]
REPO_DIR = PYTHON_DIR.parent
CORPUS_DIR = REPO_DIR / "tests" / "data" / "corpus"

# The tests use the package from this tree, not an installed copy.
sys.path.insert(0, str(PYTHON_DIR))

import rk_pdfcompress  # noqa: E402


@pytest.fixture(scope="session")
def lib():
    try:
        return rk_pdfcompress.load_library()
    except rk_pdfcompress.LibraryNotFoundError as exc:
        # A library file that exists but does not load is a fault, not an
        # absent library.
        named = os.environ.get(rk_pdfcompress.LIBRARY_ENV)
        if named and os.path.exists(named):
            pytest.fail(f"{named} exists but does not load: {exc}")
        pytest.skip(f"librk_pdfcompress not loadable (set {rk_pdfcompress.LIBRARY_ENV}): {exc}")


@pytest.fixture(scope="session")
def corpus(lib):
    if not CORPUS_DIR.is_dir():
        pytest.skip(f"corpus folder {CORPUS_DIR} absent")
    return CORPUS_DIR


@pytest.fixture(scope="session")
def python_env():
    """Environment for a child Python that imports this tree's package."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PYTHON_DIR), env.get("PYTHONPATH")]))
    return env
