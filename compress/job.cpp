// The stages of a job after the input stage.

#include "compress/internal.h"

namespace pdfcompress {

int32_t run_job(const char *in_path, const char *out_path, int32_t level, int32_t input_size,
                pdf_doc *doc)
{
    (void)out_path;
    (void)level;
    (void)input_size;
    (void)doc;
    set_error("pdf parse failed: the document loader is not built yet: %s", in_path);
    return -1;
}

}  // namespace pdfcompress
