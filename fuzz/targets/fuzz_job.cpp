// A whole compression job on one input file. The first byte picks the level
// (-3..3, so the clamping of out-of-range levels is covered too); the rest is
// the PDF. A job either fails with a message and reports nothing written, or
// succeeds and leaves a PDF 1.4 file that the reader loads again with the
// same page count.
#include "fuzz_common.h"
#include "image_guard.h"

#include "pdfcore.h"
#include "rk_pdfcompress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    // An embedded JPEG stream may declare up to 200 million pixels, which
    // the image path legitimately decodes; such inputs only slow fuzzing.
    if (fuzz::jpeg_too_big(data, size)) return 0;
    static fuzz::scratch_file in("job_in.pdf");
    static fuzz::scratch_file out("job_out.pdf");
    int32_t level = static_cast<int32_t>(static_cast<int8_t>(data[0]) % 4);
    if (!in.write(data + 1, size - 1)) return 0;
    out.remove();

    int32_t rc = pdfcompress_file(in.path(), out.path(), level);
    FUZZ_CHECK(rc == 0 || rc == -1, "pdfcompress_file returned %d", (int)rc);
    if (rc != 0) {
        FUZZ_CHECK(pdfcompress_last_error()[0] != 0, "failed job without a message");
        return 0;
    }
    FUZZ_CHECK(pdfcompress_last_error()[0] == 0, "successful job left \"%s\"", pdfcompress_last_error());
    FUZZ_CHECK(fuzz::starts_with(pdfcompress_stats(), "{\"input_size\":"), "stats \"%s\"", pdfcompress_stats());
    FUZZ_CHECK(out.head(8) == "%PDF-1.4", "output does not start with the PDF 1.4 header");
    long in_size = -1, out_size = -1;
    FUZZ_CHECK(std::sscanf(pdfcompress_stats(), "{\"input_size\":%ld,\"output_size\":%ld,", &in_size, &out_size) == 2 &&
                   in_size == static_cast<long>(size - 1) && out_size == out.size(),
               "stats \"%s\" for %zu bytes in, %ld out", pdfcompress_stats(), size - 1, out.size());

    // The input loaded (the job needs at least one page), so the output must
    // load as well and keep every page.
    pdf_doc src = {};
    int32_t src_ok = pdfcore_load(in.path(), &src);
    pdf_doc dst = {};
    int32_t dst_ok = pdfcore_load(out.path(), &dst);
    FUZZ_CHECK_ID("job_reload", src_ok == 1, "job succeeded on an input the reader refuses: %s", pdfcore_last_error());
    FUZZ_CHECK_ID("job_reload", dst_ok == 1, "output of a successful job does not load: %s", pdfcore_last_error());
    FUZZ_CHECK_ID("job_reload", dst.pages.count == src.pages.count || dst_ok != 1, "pages %d -> %d", (int)src.pages.count,
               (int)dst.pages.count);
    pdfcore_doc_free(&dst);
    pdfcore_doc_free(&src);
    return 0;
}
