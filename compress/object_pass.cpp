// The per-object pass: decides, object by object, whether a stream is left
// as it is, re-encoded as JPEG by the image path, or decoded and stored
// again with Deflate.

#include "codecs/deflate_effort.h"
#include "compress/internal.h"
#include "compress/monitor.h"
#include "parallel/pool.h"
#include "ko_codecs.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// Estimates, from samples, of what Deflate at the job's settings makes of
// a long stream: plain, and behind the PNG predictor for an image whose
// rows are known. Samples are a few slices spread over the data (whole
// rows for an image); each size is scaled to the whole stream.
struct deflate_estimate {
    bool plain_known = false, predicted_known = false;
    double plain = 0, predicted = 0;  // estimated bytes of the whole stream
};

const size_t k_sample_min = 256 * 1024;  // shorter streams are simply compressed
const int k_samples = 4;
const size_t k_sample_bytes = 32 * 1024;
const double k_skip_factor = 1.10;  // estimate over stored bytes beyond which a stream is left as it is
const double k_clear_win = 0.97;    // estimate ratio at which one image form is not tried
const double k_strong_win = 0.93;   // estimate over stored bytes below which a strongly stored image is tried

size_t sample_size(const uint8_t *p, size_t n, const job_settings &set)
{
    uint8_t *z = nullptr;
    size_t zlen = 0;
    const int32_t rc = flate::deflate_zlib(p, n, set.deflate_effort, &z, &zlen);
    free(z);
    return rc == 0 ? zlen : SIZE_MAX;
}

deflate_estimate estimate_deflate(const uint8_t *data, size_t n, const image_rows *rows, const job_settings &set)
{
    deflate_estimate est;
    size_t in = 0, out = 0;
    for (int k = 0; k < k_samples; k++) {
        const size_t at = (n - k_sample_bytes) / (k_samples - 1) * size_t(k);
        const size_t z = sample_size(data + at, k_sample_bytes, set);
        if (z == SIZE_MAX) return est;
        in += k_sample_bytes;
        out += z;
    }
    est.plain_known = true;
    est.plain = double(out) * double(n) / double(in);
    if (!rows) return est;
    const size_t R = size_t(rows->row_bytes);
    const int32_t per = int32_t(std::max<size_t>(1, k_sample_bytes / R));
    if (per >= rows->rows) return est;
    in = out = 0;
    for (int k = 0; k < k_samples; k++) {
        const int32_t y = int32_t(int64_t(rows->rows - per) * k / (k_samples - 1));
        image_rows part = *rows;
        part.rows = per;
        std::string f;
        if (!png_predict(data + size_t(y) * R, size_t(per) * R, part, &f)) return est;
        const size_t z = sample_size(reinterpret_cast<const uint8_t *>(f.data()), f.size(), set);
        if (z == SIZE_MAX) return est;
        in += size_t(per) * R;
        out += z;
    }
    est.predicted_known = true;
    est.predicted = double(out) * double(n) / double(in);
    return est;
}

// Stored data that a strong Deflate encoder wrote: a zlib header with the
// full 32 KiB window, no preset dictionary and the "default" or "maximum"
// compression level, whose first block is coded with its own Huffman codes.
// The lazy efforts (1 and 2) come out within about 1 % of zlib's own levels
// 6 to 9, so such a stream cannot shrink by re-deflating; over the corpus
// that is a few kilobytes of gain for a tenth of the job's time. Weak
// encoders show themselves here: small windows, fast levels, or fixed or
// stored first blocks.
bool stored_by_strong_zlib(const uint8_t *p, int32_t n)
{
    if (n < 3 || p[0] != 0x78 || ((unsigned(p[0]) << 8) | p[1]) % 31 != 0) return false;
    if ((p[1] & 0x20) || (p[1] >> 6) < 2) return false;
    return ((p[2] >> 1) & 3) == 2;
}

// What every task of the pass shares: read-only inputs and the counters,
// which the tasks add to.
struct pass_state {
    const pdf_doc *doc;
    obj_repl *repl;
    const job_settings &set;
    const int32_t *masks;
    int32_t n_masks;
    std::atomic<int32_t> streams{0};
    std::atomic<int32_t> images{0};
    std::atomic<int64_t> decoded{0};
    std::atomic<bool> over_limit{false};
};

// Decode the stream and store it again as one Flate stream when that is
// shorter than both its decoded and its stored data. Returns true when r
// was filled. `strong`: an image whose stored data a strong encoder wrote
// (see stored_by_strong_zlib); when it is long enough to be measured, a
// form of it is compressed only where the samples promise a clear win.
bool deflate_stream(pass_state &st, const obj_entry *e, int32_t span_end, int32_t stored, bool strong, obj_repl *r)
{
    const pdf_doc *doc = st.doc;
    const job_settings &set = st.set;
    int32_t d = 0;
    uint8_t *decoded = decode_stream(e, doc->data, doc->size, &d, &doc->objs, set.max_stream_decoded);
    if (!decoded) return false;
    // The job's decoded bytes over all streams.
    const int64_t total = st.decoded.fetch_add(d) + d;
    if (set.max_job_decoded > 0 && total > set.max_job_decoded) {
        st.over_limit = true;
        if (set.monitor) set.monitor->stop();
        free(decoded);
        return false;
    }
    // Outside the fixed-output encoder, a long stream is first measured on
    // samples: work that cannot win is skipped (a stream that the samples
    // say will not come out shorter than it is stored), and of an image's
    // two forms, plain and behind the PNG predictor, only the clearly
    // better one is compressed in full.
    bool try_plain = true, try_predicted = set.deflate_effort > 0;
    if (set.deflate_effort > 0 && size_t(d) >= k_sample_min) {
        pdfser::value dict;
        image_rows layout;
        const bool rows = pdfser::parse_at(doc->data, e->dict_off, span_end, dict) && dict.is(pdfser::vk::dict) &&
                          image_layout(doc, dict, &layout);
        const deflate_estimate est = estimate_deflate(decoded, size_t(d), rows ? &layout : nullptr, set);
        // A strongly stored image goes on only in a form that the samples
        // show well below the stored size (their error on images is a few
        // percent).
        if (strong) {
            try_plain = est.plain_known && est.plain < double(stored) * k_strong_win;
            try_predicted = try_predicted && est.predicted_known && est.predicted < double(stored) * k_strong_win;
            if (!try_plain && !try_predicted) {
                free(decoded);
                return false;
            }
        }
        if (est.plain_known) {
            const double best = est.predicted_known ? std::min(est.plain, est.predicted) : est.plain;
            // Samples lose the history that the whole stream has, so their
            // estimate runs high on text (by up to about 15 %) and near the
            // truth on images: only a clear loss skips.
            if (best > double(stored) * k_skip_factor) {
                free(decoded);
                return false;
            }
            if (est.predicted_known) {
                if (est.predicted < est.plain * k_clear_win) try_plain = false;
                if (est.plain < est.predicted * k_clear_win) try_predicted = false;
            }
        }
    }
    uint8_t *z = nullptr;
    size_t zlen = SIZE_MAX;
    if (try_plain) {
        const int32_t rc = compress_bytes(decoded, size_t(d), set, &z, &zlen);
        if (rc != 0) {
            free(decoded);
            free(z);
            return false;
        }
    }
    // Beyond the fixed-output encoder, images may also go behind a PNG
    // predictor when that is smaller still.
    if (try_predicted) {
        const size_t beat = std::min(zlen, size_t(stored));
        if (predicted_image(doc, e, span_end, decoded, size_t(d), beat, set, r)) {
            free(decoded);
            free(z);
            return true;
        }
    }
    free(decoded);
    if (!try_plain) return false;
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

// Input per thread that a long Deflate may borrow: one chunk of its parse.
const size_t k_borrow_min = size_t(1) << 18;

int32_t compress_bytes(const uint8_t *data, size_t len, const job_settings &set, uint8_t **out,
                       size_t *out_len)
{
    if (set.deflate_effort <= 0) return ko_deflate(data, len, out, out_len);
    // A long stream borrows the job's idle threads, one per further chunk
    // of 256 KiB at most, and gives them back when it is done.
    int32_t borrowed = 0;
    if (set.spare_threads && len >= k_borrow_min) {
        const int32_t want = int32_t(std::min<size_t>((len - 1) / k_borrow_min, size_t(flate::k_max_chunk_threads - 1)));
        int32_t have = set.spare_threads->load();
        while (have > 0 && !set.spare_threads->compare_exchange_weak(have, have - std::min(have, want))) {
        }
        borrowed = std::max(0, std::min(have, want));
    }
    // Long streams are cut into chunks; between them the job may be stopped.
    const flate::poll_hook hook{job_monitor::poll_hook, set.monitor};
    const int32_t rc = flate::deflate_zlib(data, len, set.deflate_effort, out, out_len, set.monitor ? &hook : nullptr,
                                           1 + borrowed);
    if (borrowed) set.spare_threads->fetch_add(borrowed);
    return rc;
}

namespace {

int64_t dict_number(const uint8_t *data, int32_t end, int32_t from, const char *name)
{
    const int32_t v = dict_int(data, end, from, name);
    return v > 0 ? v : 0;
}

// Decides about stream i and fills its record; never throws.
void process_stream(pass_state &st, int32_t i)
{
    const pdf_doc *doc = st.doc;
    const job_settings &set = st.set;
    const uint8_t *data = doc->data;
    const obj_entry *e = &doc->objs.items[i];
    obj_repl *r = &st.repl[i];
    const int32_t span_end = dict_span_end(e, doc->size);
    const int32_t stored = e->data_end - e->data_off;

    filter_kind chain[max_filters];
    int32_t complete = 0;
    const int32_t count = parse_filter_chain(data, span_end, e->dict_off, chain, &complete);
    const filter_kind first = count ? chain[0] : fk_none;

    const bool candidate = find_name(data, span_end, e->dict_off, span_end, "Width") >= 0 &&
                           find_name(data, span_end, e->dict_off, span_end, "Height") >= 0 &&
                           find_name(data, span_end, e->dict_off, span_end, "Subtype") >= 0;
    if (candidate && (set.max_image_pixels > 0 || set.max_stream_decoded > 0)) {
        // An image beyond the limits is not decoded at all.
        const int64_t pixels = dict_number(data, span_end, e->dict_off, "Width") *
                               dict_number(data, span_end, e->dict_off, "Height");
        if (set.max_image_pixels > 0 && pixels > set.max_image_pixels) return;
        if (set.max_stream_decoded > 0 && pixels * 4 > set.max_stream_decoded) return;
    }
    if (candidate && !set.lossless) {
        // Without the list of soft masks every image counts as one.
        const bool soft_mask = st.n_masks < 0 || std::binary_search(st.masks, st.masks + st.n_masks, e->num);
        int32_t images = 0;
        image_result ir = reencode_image(doc, e, r, set.level, soft_mask, &images, &set);
        st.images += images;
        if (ir != image_declined) return;
    }

    if (first == fk_dct || first == fk_jpx || first == fk_other) return;
    // The decoder must reproduce the whole chain, or the Flate copy would
    // still carry an encoding its new dictionary does not name: a /Filter
    // it cannot read in full (an indirect reference, a fifth filter, an
    // element that is not a name), or JPEG data passed through undecoded
    // after a first filter.
    if (!complete) return;
    bool opaque = false;
    for (int32_t k = 1; k < count; k++) opaque |= chain[k] == fk_dct || chain[k] == fk_jpx;
    if (opaque) return;
    // Work that cannot win: a lone Flate stream of a strong encoder, which
    // the lazy efforts would store again at about its size. Images still go
    // on (their samples may gain behind the PNG predictor, or from the
    // lazy parse), under the test of deflate_stream.
    const bool strong = (set.deflate_effort == 1 || set.deflate_effort == 2) && count == 1 && first == fk_flate &&
                        stored_by_strong_zlib(data + e->data_off, stored);
    if (strong && !candidate) return;

    if (deflate_stream(st, e, span_end, stored, strong, r)) ++st.streams;
}

}  // namespace

int32_t run_object_pass(const pdf_doc *doc, obj_repl *repl, const job_settings &set,
                        int32_t *streams_recompressed, int32_t *images_reencoded)
{
    int32_t n_masks = 0;
    std::unique_ptr<int32_t, free_deleter> masks(soft_mask_numbers(doc, &n_masks));
    // The tasks see the job's settings with a count of its idle threads:
    // each running task holds one, and a long Deflate may borrow the rest.
    const int32_t threads = rkpar::thread_count(set.threads);
    std::atomic<int32_t> spare{threads};
    job_settings task_set = set;
    task_set.spare_threads = &spare;
    pass_state st{doc, repl, task_set, masks.get(), n_masks};

    // The streams to visit, and their stored bytes for the progress. Tasks
    // are numbered by object, so that no list needs memory.
    auto is_stream = [doc](int32_t i) {
        const obj_entry *e = &doc->objs.items[i];
        return e->has_stream && !e->in_objstm && e->dict_off >= 0 && e->data_off >= 0 &&
               e->data_end >= e->data_off && e->data_end <= doc->size;
    };
    uint64_t total = 0;
    for (int32_t i = 0; i < doc->objs.count; i++)
        if (is_stream(i)) total += uint64_t(doc->objs.items[i].data_end - doc->objs.items[i].data_off);
    if (set.monitor) set.monitor->set_total(total);

    // Streams are independent: each task reads the document and writes its
    // own record only. The counters are sums, so neither they nor the
    // records depend on the thread count or the order of the tasks.
    rkpar::run_tasks(doc->objs.count, threads, [&](int32_t i) {
        if (!is_stream(i)) return;
        if (set.monitor && set.monitor->stopped()) return;
        spare.fetch_sub(1);
        try {
            process_stream(st, i);
        } catch (...) {
            // Out of memory inside one stream: it stays as it is.
        }
        spare.fetch_add(1);
        const obj_entry *e = &doc->objs.items[i];
        if (set.monitor) set.monitor->add_done(uint64_t(e->data_end - e->data_off));
    });
    *streams_recompressed = st.streams;
    *images_reencoded = st.images;
    return st.over_limit ? -1 : 0;
}

}  // namespace pdfcompress
