// The job's check of its own output: an output that loads with the input's
// pages but lacks an object a reader reaches from the input's catalog or
// information dictionary is rejected, whether it keeps the input's numbers
// (the classic structure) or renumbers them (the modern one).
#include "compress/internal.h"
#include "reader/internal.h"
#include "reader_test_util.h"
#include "rk_pdfcompress.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using objects = std::vector<std::pair<int, std::string>>;

// A page whose resources name font 5 through an indirect dictionary 4, and
// an information dictionary 6.
objects input_objects()
{
    return {
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources 4 0 R >>"},
        {4, "<< /Font << /F1 5 0 R >> >>"},
        {5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
        {6, "<< /Title (Verified) >>"},
    };
}

objects without(int num)
{
    objects o = input_objects();
    for (size_t i = 0; i < o.size(); i++)
        if (o[i].first == num) o.erase(o.begin() + long(i));
    return o;
}

// The input document, loaded from memory.
struct loaded_doc {
    pdf_doc d;
    explicit loaded_doc(const std::string &text)
    {
        memset(&d, 0, sizeof d);
        uint8_t *copy = static_cast<uint8_t *>(malloc(text.size()));
        memcpy(copy, text.data(), text.size());
        rc = doc_load_image(&d, copy, int32_t(text.size()), "input");
    }
    ~loaded_doc() { pdfcore_doc_free(&d); }
    int32_t rc;
};

TEST(VerifyOutput, FailsWhenTheOutputLacksAReachableObject)
{
    const std::string trailer = "/Root 1 0 R /Info 6 0 R";
    loaded_doc in(rdtest::make_pdf(input_objects(), trailer));
    ASSERT_EQ(in.rc, 0) << load_error_text();
    std::vector<int32_t> reachable;
    ASSERT_TRUE(pdfcompress::reachable_objects(&in.d, nullptr, &reachable));
    ASSERT_EQ(reachable.size(), 6u);

    // Numbers as the modern writer would give them: every object written,
    // or font 5 not written (0), or written under a number the output lacks.
    const std::vector<int32_t> same = {0, 1, 2, 3, 4, 5, 6};
    const std::vector<int32_t> font_unwritten = {0, 1, 2, 3, 4, 0, 6};
    const std::vector<int32_t> font_elsewhere = {0, 1, 2, 3, 4, 7, 6};
    struct row {
        const char *what;
        objects out;
        const std::vector<int32_t> *renumber;
        const char *message;  // nullptr: accepted
    } rows[] = {
        {"every object", input_objects(), nullptr, nullptr},
        {"every object, renumbered", input_objects(), &same, nullptr},
        {"no font", without(5), nullptr, "rewritten file lacks object 5 of the input"},
        {"no resources", without(4), nullptr, "rewritten file lacks object 4 of the input"},
        {"no information dictionary", without(6), nullptr, "rewritten file lacks object 6 of the input"},
        {"font not renumbered", input_objects(), &font_unwritten, "rewritten file lacks object 5 of the input"},
        {"font under a missing number", input_objects(), &font_elsewhere,
         "rewritten file lacks object 5 of the input"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string out = rdtest::make_pdf(r.out, trailer);
        const int32_t rc = pdfcompress::verify_output(&in.d, reachable, reinterpret_cast<uint8_t *>(&out[0]),
                                                      out.size(), r.renumber);
        if (!r.message) {
            EXPECT_EQ(rc, 0) << pdfcompress_last_error();
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(pdfcompress_last_error(), r.message);
        }
    }
}

}  // namespace
