"""python3 -m rk_pdfcompress.batch: compress many PDF files with Dask distributed.

The work is in rk_pdfcompress._batch so that the task function is pickled
by its importable name, not as part of __main__.
"""

import sys

from ._batch import (E_TASK_FAILED, REPORT_NAME, check_names, compress_task, local_client, main,
                     read_report, remote_client, run)

__all__ = ["main", "run", "compress_task", "check_names", "read_report", "local_client",
           "remote_client", "REPORT_NAME", "E_TASK_FAILED"]

if __name__ == "__main__":
    sys.exit(main())
