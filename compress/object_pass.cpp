// The per-object pass: decides, object by object, what is re-encoded.

#include "compress/internal.h"

namespace pdfcompress {

void run_object_pass(const pdf_doc *doc, obj_repl *repl, int32_t level,
                     int32_t *streams_recompressed, int32_t *images_reencoded)
{
    // Until stream re-encoding exists every object is written unchanged.
    (void)doc;
    (void)repl;
    (void)level;
    (void)streams_recompressed;
    (void)images_reencoded;
}

}  // namespace pdfcompress
