// The per-object pass: decides, object by object, whether a stream is left
// as it is, re-encoded as JPEG by the image path, or decoded and stored
// again with Deflate.

#include "codecs/deflate_effort.h"
#include "compress/internal.h"
#include "ko_codecs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace pdfcompress {

int32_t dict_span_end(const obj_entry *e, int32_t size)
{
    if (e->stream_off > 0) return e->stream_off;
    if (e->endobj_off > 0) return e->endobj_off;
    return size;
}

namespace {

// An image's samples Deflated behind a PNG predictor, with its new
// dictionary, when that is shorter than `beat`. True when r was filled.
bool predicted_image(const pdf_doc *doc, const obj_entry *e, int32_t span_end, const uint8_t *samples,
                     size_t n, size_t beat, const job_settings &set, obj_repl *r)
{
    try {
        pdfser::value dict;
        if (!pdfser::parse_at(doc->data, e->dict_off, span_end, dict) || !dict.is(pdfser::vk::dict)) return false;
        image_rows layout;
        std::string rows;
        if (!image_layout(doc, dict, &layout) || !png_predict(samples, n, layout, &rows)) return false;
        uint8_t *z = nullptr;
        size_t zlen = 0;
        if (compress_bytes(reinterpret_cast<const uint8_t *>(rows.data()), rows.size(), set, &z, &zlen) != 0 ||
            zlen >= beat || zlen > size_t(INT32_MAX)) {
            free(z);
            return false;
        }
        pdfser::value parms;
        parms.kind = pdfser::vk::dict;
        parms.set("Predictor", pdfser::value::make_int(15));
        parms.set("Colors", pdfser::value::make_int(layout.colors));
        parms.set("BitsPerComponent", pdfser::value::make_int(layout.bpc));
        parms.set("Columns", pdfser::value::make_int(layout.columns));
        dict.set("Filter", pdfser::value::make_name("FlateDecode"));
        dict.set("DecodeParms", parms);
        dict.set("Length", pdfser::value::make_int(int64_t(zlen)));
        const std::string text = pdfser::serialize(dict);
        char *copy = static_cast<char *>(malloc(text.size() + 1));
        if (!copy) {
            free(z);
            return false;
        }
        memcpy(copy, text.data(), text.size());
        copy[text.size()] = 0;
        r->new_dict = copy;
        r->new_dict_len = text.size();
        r->new_data = z;
        r->new_len = int32_t(zlen);
        return true;
    } catch (...) {
        return false;  // out of memory: the plain path stays
    }
}

// Decode the stream and store it again as one Flate stream when that is
// shorter than both its decoded and its stored data. Returns true when r
// was filled.
bool deflate_stream(const pdf_doc *doc, const obj_entry *e, int32_t span_end, int32_t stored,
                    const job_settings &set, obj_repl *r)
{
    int32_t d = 0;
    uint8_t *decoded = decode_stream(e, doc->data, doc->size, &d, &doc->objs);
    if (!decoded) return false;
    uint8_t *z = nullptr;
    size_t zlen = 0;
    const int32_t rc = compress_bytes(decoded, size_t(d), set, &z, &zlen);
    if (rc != 0) {
        free(decoded);
        free(z);
        return false;
    }
    // Beyond the fixed-output encoder, images may also go behind a PNG
    // predictor when that is smaller still.
    if (set.deflate_effort > 0) {
        const size_t beat = std::min(zlen, size_t(stored));
        if (predicted_image(doc, e, span_end, decoded, size_t(d), beat, set, r)) {
            free(decoded);
            free(z);
            return true;
        }
    }
    free(decoded);
    // A replacement that is longer than the stored data would make the file
    // grow: an already well-compressed stream (a Flate image with a PNG
    // predictor, say) decodes to much more than it deflates back to.
    if (zlen >= size_t(d) || zlen >= size_t(stored)) {
        free(z);
        return false;
    }
    size_t dict_len = 0;
    char *dict = rewrite_dict(doc->data, span_end, e->dict_off, int32_t(zlen), "FlateDecode", &dict_len);
    if (!dict) {
        free(z);
        return false;
    }
    r->new_dict = dict;
    r->new_dict_len = dict_len;
    r->new_data = z;
    r->new_len = int32_t(zlen);
    return true;
}

struct free_deleter {
    void operator()(void *p) const { free(p); }
};

// The object numbers that stream dictionaries name as their /SMask, sorted.
// NULL with *n = -1 when memory runs out.
int32_t *soft_mask_numbers(const pdf_doc *doc, int32_t *n)
{
    *n = 0;
    int32_t *nums = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(doc->objs.count + 1)));
    if (!nums) {
        *n = -1;
        return nullptr;
    }
    for (int32_t i = 0; i < doc->objs.count; i++) {
        const obj_entry *e = &doc->objs.items[i];
        if (!e->has_stream || e->in_objstm || e->dict_off < 0) continue;
        const int32_t end = dict_span_end(e, doc->size);
        int32_t p = find_name(doc->data, end, e->dict_off, end, "SMask");
        if (p < 0) continue;
        int32_t pos = skip_ws(doc->data, p + 6, end);
        const int32_t num = parse_int_at(doc->data, end, &pos);
        if (num > 0) nums[(*n)++] = num;
    }
    std::sort(nums, nums + *n);
    return nums;
}

}  // namespace

int32_t compress_bytes(const uint8_t *data, size_t len, const job_settings &set, uint8_t **out,
                       size_t *out_len)
{
    if (set.deflate_effort <= 0) return ko_deflate(data, len, out, out_len);
    return flate::deflate_zlib(data, len, set.deflate_effort, out, out_len);
}

void run_object_pass(const pdf_doc *doc, obj_repl *repl, const job_settings &set,
                     int32_t *streams_recompressed, int32_t *images_reencoded)
{
    const uint8_t *data = doc->data;
    int32_t n_masks = 0;
    std::unique_ptr<int32_t, free_deleter> masks(soft_mask_numbers(doc, &n_masks));
    for (int32_t i = 0; i < doc->objs.count; i++) {
        const obj_entry *e = &doc->objs.items[i];
        obj_repl *r = &repl[i];
        if (!e->has_stream || e->in_objstm || e->dict_off < 0) continue;
        if (e->data_off < 0 || e->data_end < e->data_off || e->data_end > doc->size) continue;
        const int32_t span_end = dict_span_end(e, doc->size);
        const int32_t stored = e->data_end - e->data_off;

        filter_kind chain[max_filters];
        int32_t complete = 0;
        const int32_t count = parse_filter_chain(data, span_end, e->dict_off, chain, &complete);
        const filter_kind first = count ? chain[0] : fk_none;

        const bool candidate = find_name(data, span_end, e->dict_off, span_end, "Width") >= 0 &&
                               find_name(data, span_end, e->dict_off, span_end, "Height") >= 0 &&
                               find_name(data, span_end, e->dict_off, span_end, "Subtype") >= 0;
        if (candidate && !set.lossless) {
            // Without the list of soft masks every image counts as one.
            const bool soft_mask =
                n_masks < 0 || std::binary_search(masks.get(), masks.get() + n_masks, e->num);
            image_result ir = reencode_image(doc, e, r, set.level, soft_mask, images_reencoded);
            if (ir != image_declined) continue;
        }

        if (first == fk_dct || first == fk_jpx || first == fk_other) continue;
        // The decoder must reproduce the whole chain, or the Flate copy would
        // still carry an encoding its new dictionary does not name: a /Filter
        // it cannot read in full (an indirect reference, a fifth filter, an
        // element that is not a name), or JPEG data passed through undecoded
        // after a first filter.
        if (!complete) continue;
        bool opaque = false;
        for (int32_t k = 1; k < count; k++) opaque |= chain[k] == fk_dct || chain[k] == fk_jpx;
        if (opaque) continue;

        if (deflate_stream(doc, e, span_end, stored, set, r)) ++*streams_recompressed;
    }
}

}  // namespace pdfcompress
