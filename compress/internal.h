// Private interface of the compression driver: the family's texts and error
// formatter, and the stages of one job. Nothing here is exported.
#pragma once

#include "pdfcore.h"
#include "rk_pdfcompress.h"
#include "serializer/value.h"

#include <cstddef>
#include <cstdio>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace pdfcompress {

class job_monitor;

// The family's last-error text and the statistics text of the last
// successful job, process-wide, for pdfcompress_file, pdfcompress_file_opts
// and pdfcompress_check (the context functions keep their own). Distinct
// from the reader's exported g_err.
extern char g_err[1024];
extern char g_stats[512];

// What one job leaves behind: its result code, error text and statistics.
struct job_report {
    int32_t code = 0;
    char err[1024] = "";
    char stats[1024] = "";
    // Input and output failures end with the system's reason (": No such
    // file or directory"); the context functions ask for it, the
    // process-wide functions keep their texts without it.
    bool system_reasons = false;
};

// set_error for a failed input or output call: `reason` is the errno value
// it left (0: none), added to the text when the report asks for it.
void set_io_error(int32_t code, int reason, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Formats an error of the running job (with printf rules, cut to 1023
// characters) into its report, with the result code it stands for.
void set_error(int32_t code, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Which keys the statistics line carries.
enum class stats_keys { design, options, context };

// Where the pages draw an image: the largest width and height in points
// (1/72 inch) at which any page draws the image XObject num; known false
// when some drawing of it could not be measured (its pixels are then kept).
struct drawn_extent {
    int32_t num = 0;
    double width = 0, height = 0;
    bool known = true;
};

// What one job is asked to do. pdfcompress_file runs with the defaults and
// its level; the options and context entry points fill the rest.
struct job_settings {
    int32_t level = 0;
    bool lossless = false;        // images keep their encoding (no JPEG)
    bool modern = false;          // the modern output structure
    bool never_larger = false;    // an output not smaller than the input is the input
    int32_t deflate_effort = 0;   // 0: the fixed-output encoder; 1..7 faster to smaller
    bool find_header = false;     // a "%PDF-" header anywhere in the first 1024 bytes
    // An input file that is not a regular file, cannot be measured or is
    // too large fails with a code and text of its own (the options and
    // context entry points); pdfcompress_file fails there without a
    // message of its own.
    bool explain_input = false;
    stats_keys keys = stats_keys::design;
    int32_t threads = 0;          // 0: one per core (the environment may limit it)
    int64_t max_input_bytes = 0;  // limits; 0: none
    int64_t max_stream_decoded = 0;
    int64_t max_job_decoded = 0;
    int64_t max_image_pixels = 0;
    job_monitor *monitor = nullptr;  // progress and cancellation; null: none
    // Threads of the job not in use, which a long Deflate may borrow to
    // parse its chunks side by side (the bytes do not depend on it); null:
    // none to borrow.
    std::atomic<int32_t> *spare_threads = nullptr;
    int32_t target_dpi = 0;       // > 0: images scaled to this resolution where drawn
    bool reencode_icc = false;    // the wider image set (ICCBased and indirect device spaces, LZW and ASCII filters)
    // The largest size each image is drawn at (sorted by object number),
    // filled by the job when target_dpi is set; null: none known.
    const std::vector<drawn_extent> *placements = nullptr;
};

// The largest resolution an options record may ask for.
constexpr int32_t k_max_target_dpi = 100000;

// One job's input and output: a path or a memory buffer on each side.
struct job_request {
    const char *in_path = nullptr;  // or in_buf, in_len
    const uint8_t *in_buf = nullptr;
    size_t in_len = 0;
    const char *out_path = nullptr;  // or out_buf, out_len (a new malloc block)
    uint8_t **out_buf = nullptr;
    size_t *out_len = nullptr;
    job_settings set;
};

}  // namespace pdfcompress

// The opaque context of the host: the report of its last call.
struct pdfcompress_ctx {
    pdfcompress::job_report rep;
};

namespace pdfcompress {

// Whether the file f, opened from path as a job's input, can be read as
// one: PDFCOMPRESS_OK for a regular file of less than 2 GiB; otherwise the
// error code, with its text in err[0..cap): a directory ("Is a directory")
// or another kind of file that is not a regular one (a FIFO, a device)
// gives PDFCOMPRESS_E_CANNOT_READ, a larger file PDFCOMPRESS_E_UNSUPPORTED.
int32_t input_file_fault(FILE *f, const char *path, char *err, size_t cap);

// Runs a whole job (input stage and the stages after it) writing its
// errors and statistics into rep: 0, or -1 with rep's code and text set
// ("compression failed" when nothing more specific was said). Never
// throws. Takes no lock: callers that share texts serialise themselves.
int32_t run_request(job_report &rep, const job_request &req);

// Deflate for the job: the fixed-output encoder at effort 0, else the
// encoder of the effort setting. A complete zlib stream in a new block
// (*out, *out_len). 0, or -1 when memory runs out (*out may need freeing).
int32_t compress_bytes(const uint8_t *data, size_t len, const job_settings &set, uint8_t **out,
                       size_t *out_len);

// The trailer /ID of the input as PDF text ("[<...><...>]"), or empty when
// it has none. May throw std::bad_alloc.
std::string input_trailer_id(const pdf_doc *doc);
// The input trailer's /Info when it is written there as a dictionary
// instead of a reference (only when the document has no indirect one):
// its text, or empty. *refs tells whether it names objects.
std::string input_trailer_info_dict(const pdf_doc *doc, bool *refs);

// The sample layout of an image, as a PNG predictor sees it.
struct image_rows {
    int32_t columns = 0, rows = 0, colors = 0, bpc = 0;
    int32_t bpp = 0;         // bytes per pixel
    uint64_t row_bytes = 0;  // bytes per row
};

// The layout of an 8- or 16-bit image described by a stream dictionary (its
// colour space resolved through the document); false for anything else
// (masks, other depths, colour spaces whose components cannot be told).
bool image_layout(const pdf_doc *doc, const pdfser::value &dict, image_rows *out);

// The samples (len bytes, at least rows x row_bytes) filtered with the PNG
// filter chosen per row by the minimum sum of absolute values; each output
// row is its filter byte and the filtered bytes. false when the data are
// too short for the layout. May throw std::bad_alloc.
bool png_predict(const uint8_t *data, size_t len, const image_rows &layout, std::string *out);

// What the per-object pass decided for one object (one record per entry of
// the document's objs, zeroed at first). new_dict NULL: the object is written
// unchanged. The job releases new_dict and new_data whatever its outcome.
struct obj_repl {
    char *new_dict;       // complete replacement dictionary "<<...>>", owned
    uint8_t *new_data;    // replacement stream data, owned
    int32_t new_len;      // bytes of new_data
    size_t new_dict_len = 0;  // bytes of new_dict (it may hold NUL bytes); 0: up to its NUL
};

// Per-object pass: visits every stream object and fills repl[i] for entry i
// when a re-encoding is accepted; counts the Deflate replacements and the
// JPEG replacements.
// Streams are worked on by several threads (job_settings.threads); each
// writes only its own record, so the records and counters never depend on
// the thread count. Returns 0, or -1 when the job's limit on decoded bytes
// was exceeded (the records are then incomplete).
int32_t run_object_pass(const pdf_doc *doc, obj_repl *repl, const job_settings &set,
                        int32_t *streams_recompressed, int32_t *images_reencoded);

// The modern structure (see modern_writer.cpp) into *out; *renumber maps
// every input object number written to its output number (0: not
// written). 0 when written; 1 when the document cannot be renumbered safely
// (an object does not parse), so the caller writes the classic structure;
// may throw std::bad_alloc.
int32_t write_modern(const pdf_doc *doc, const obj_repl *repl, const job_settings &set, std::string *out,
                     std::vector<int32_t> *renumber);

// Writer: appends the whole new PDF 1.4 file to out (which it initialises).
// Returns 0, or -1 after setting one of its messages with set_error.
int32_t write_document(const pdf_doc *doc, const obj_repl *repl, byte_buf *out);

// The stages after the input stage: load, per-object pass, write, verify,
// store, statistics. `doc` is the job's zeroed document record. The input
// is `image` (input_size bytes): taken over (a malloc block the document
// then owns) when `owned`, else only read; the document starts at
// header_at. `name` stands for the input in messages (null for a buffer:
// the messages then end without it). Returns 0 on
// success, -1 on failure with the report's error set (or empty, which the
// caller turns into "compression failed").
int32_t run_job(const job_request &req, const char *name, uint8_t *image, bool owned, int32_t input_size,
                int32_t header_at, pdf_doc *doc, job_report &rep);

// The numbers of every object a reader of the output reaches from the
// document's catalog and information dictionary through references (only
// objects the document has; a stream's /Length does not count, and a
// replaced stream counts with its new dictionary). May throw std::bad_alloc.
bool reachable_objects(const pdf_doc *doc, const obj_repl *repl, std::vector<int32_t> *out);

// Loads the finished output from memory (out is lent, not taken) and checks
// that it has the input's page count and every object of `reachable`, under
// its number in renumber when given (else under its own). 0, or -1 with the
// family's error set.
int32_t verify_output(const pdf_doc *in, const std::vector<int32_t> &reachable, uint8_t *out,
                      size_t out_len, const std::vector<int32_t> *renumber = nullptr);

// Stores the finished output at out_path without harming what was there: a
// regular file or new path through a temporary file renamed over it, a
// device or FIFO written directly, never removed. 0, or -1 with "cannot
// write %s" or "write error on %s" set.
int32_t write_output_file(const char *out_path, const uint8_t *data, size_t len);

// The drawn extents of every image XObject the pages' content draws (page
// content and the form XObjects it draws, with their matrices), sorted by
// object number, one record per image. Content that cannot be decoded or
// measured marks the images it may draw as not known. Linear in the
// content's size; may throw std::bad_alloc.
void find_placements(const pdf_doc *doc, std::vector<drawn_extent> *out);

// The record of image num in a list from find_placements, or null.
const drawn_extent *placement_of(const std::vector<drawn_extent> &list, int32_t num);

// ---------------------------------------------------------------- filters

// The number of a stream filter; a chain holds at most four, first first.
using filter_kind = int32_t;
constexpr filter_kind fk_none = 0;
constexpr filter_kind fk_flate = 1;
constexpr filter_kind fk_lzw = 2;
constexpr filter_kind fk_ahx = 3;
constexpr filter_kind fk_a85 = 4;
constexpr filter_kind fk_dct = 5;
constexpr filter_kind fk_jpx = 6;
constexpr filter_kind fk_other = 7;
constexpr int32_t max_filters = 4;

// Kind of the filter name (bytes without the "/"; case matters); 7 when the
// name is not one of the known filters.
filter_kind filter_kind_by_name(const uint8_t *name, int32_t len);

// Read the /Filter of the dictionary at dict_off (searched up to end) into
// chain; returns the number of kinds stored (0..4). When complete is given
// it receives 1 when the chain read is the whole /Filter value (no /Filter,
// a single name, or an array of at most four names closed by "]"), and 0
// when something was not read: an indirect reference, an element that is
// not a name, a fifth filter, an array that runs out of the dictionary.
int32_t parse_filter_chain(const uint8_t *data, int32_t end, int32_t dict_off,
                           filter_kind chain[max_filters], int32_t *complete = nullptr);

// Decode a stream object's data through its filter chain. The parameters of
// each Flate or LZW filter (predictor, early change) come from /DecodeParms
// as readers take them: a dictionary for the first filter, an array with one
// entry per filter, or references to them, resolved through objs (without
// objs a reference fails the decoding). Returns a new heap buffer of
// *out_len bytes plus a terminating 0 (release with free), or NULL with
// *out_len 0.
// max_out above 0 limits the decoded bytes: a stream that would decode to
// more fails the decoding.
uint8_t *decode_stream(const obj_entry *e, const uint8_t *data, int32_t size, int32_t *out_len,
                       const objvec *objs = nullptr, int64_t max_out = 0);

// ------------------------------------------------------ dictionary rewrite

// Integer after /name (searched from `from` up to end), or -1 when the key is
// missing or its value does not begin with a digit or "-".
int32_t dict_int(const uint8_t *data, int32_t end, int32_t from, const char *name);

// Append text to the rewrite buffer (block, text length, block size);
// 1 on success, 0 when the block cannot grow (buffer unchanged).
int32_t rd_append(char *&buf, uint64_t &len, uint64_t &cap, const char *text);

// New dictionary text for a stream whose data were replaced: /Filter names
// only new_filter, /Length is new_len, /DecodeParms, /Predictor and /Colors
// are dropped, everything else is copied byte for byte (NUL bytes of binary
// strings included). NULL on failure. Release with free. The text is
// NUL-terminated; *out_len, when given, receives its length, which counts
// any NUL bytes inside it.
char *rewrite_dict(const uint8_t *data, int32_t end, int32_t dict_off, int32_t new_len,
                   const char *new_filter, size_t *out_len = nullptr);

// Extra entries replaced by the image path so that the dictionary describes
// the JPEG: a width or height of 0 or less and a NULL colour space leave the
// entry as it is.
struct dict_image_fix {
    int32_t width;
    int32_t height;
    const char *color_space;  // name without "/", e.g. "DeviceRGB"
};
char *rewrite_dict_image(const uint8_t *data, int32_t end, int32_t dict_off, int32_t new_len,
                         const char *new_filter, const dict_image_fix &fix,
                         size_t *out_len = nullptr);

// ------------------------------------------------------------ object pass

// End of the dictionary span of a stream object read from the file.
int32_t dict_span_end(const obj_entry *e, int32_t size);

// Outcome of the image path for one image candidate.
enum image_result : int32_t {
    image_declined = 0,  // the generic path may still take the stream
    image_replaced = 1,  // repl filled, images_reencoded counted
    image_keep = 2,      // leave the stream unchanged, no fallback
};

// The image path: re-encode an 8-bit RGB or grey image as baseline JPEG at
// the quality of the level (and at level 2 and above scaled to 1536 pixels
// on the longer side) when that makes it shorter than its stored data.
// soft_mask: the object is some image's /SMask, which must stay a
// one-component DeviceGray image of its own size.
// job (may be null: none of these): the wider image set when reencode_icc
// is set, and scaling to target_dpi with the placements.
image_result reencode_image(const pdf_doc *doc, const obj_entry *e, obj_repl *r, int32_t level,
                            bool soft_mask, int32_t *images_reencoded, const job_settings *job = nullptr);

}  // namespace pdfcompress

namespace pdfcompress {

// The order in which the writer visits the entries of objs: table indexes by
// ascending num. Among entries with equal num the one placed first is the one
// an exchange sort (for each i, for each later j, swap when num[j] < num[i])
// places first; the writer writes only that one. 0, or -1 when its working
// table cannot be allocated.
int32_t writing_order(const obj_entry *items, int32_t count, int32_t *order);

// write_document with a ceiling on the output buffer's block size: an append
// that needs a larger block fails as a buffer that cannot grow does. Lets the
// failure path be exercised without exhausting memory; write_document has no
// ceiling of its own beyond the 2 GiB that 32-bit offsets can address.
int32_t write_document_limited(const pdf_doc *doc, const obj_repl *repl, byte_buf *out,
                               uint64_t cap_limit);

// The statistics record of a successful job, one JSON line, into dst
// (cap bytes, cut like snprintf). input_size must be positive.
void format_stats(char *dst, size_t cap, int32_t input_size, int32_t output_size,
                  int32_t streams_recompressed, int32_t images_reencoded);

}  // namespace pdfcompress
