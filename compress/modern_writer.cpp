// The modern output structure: only the objects a reader can reach from the
// trailer's /Root and /Info, renumbered densely from 1, identical objects
// stored once, every non-stream object inside compressed object streams and
// the cross-reference written as a stream (PDF 1.5).
//
// Every object is parsed into a value and written back by the serializer,
// so references are rewritten as tokens, never by substituting text. An
// object that does not parse makes the document fall back to the classic
// structure, which copies objects byte for byte.

#include "compress/internal.h"
#include "parallel/pool.h"
#include "ko_codecs.h"
#include "reader/internal.h"
#include "serializer/value.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>

namespace pdfcompress {

namespace {

using pdfser::value;
using pdfser::vk;

// Objects per object stream: large enough for the streams to compress well
// together, small enough that a reader that needs one object does not
// inflate megabytes for it.
constexpr size_t k_objstm_objects = 200;
constexpr size_t k_objstm_bytes = 256 * 1024;

// Refinement rounds of the duplicate search before it gives up (and merges
// only objects that are equal with their references as written).
constexpr int k_max_rounds = 64;

struct node {
    int32_t in_num = 0;
    value val;                  // the object's value; for a stream, its dictionary
    bool stream = false;
    const uint8_t *data = nullptr;  // stream data as it will be written
    size_t len = 0;
    std::vector<int32_t> refs;  // node indexes of the references, in order
    bool mergeable = false;
    int32_t cls = -1;
    int32_t out_num = 0;
};

// A hash for grouping candidates of the duplicate search (equality is then
// compared in full): four 64-bit lanes a word at a time, so that megabytes
// of stream data cost little; the tail bytes one at a time.
uint64_t group_hash(const void *p, size_t n, uint64_t h = 1469598103934665603ull)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    const uint64_t k = 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    if (n >= 32) {
        uint64_t lane[4] = {h, h ^ k, h + k, h - k};
        for (; i + 32 <= n; i += 32)
            for (int j = 0; j < 4; j++) {
                uint64_t w;
                memcpy(&w, b + i + 8 * size_t(j), 8);
                lane[j] = (lane[j] ^ w) * k;
                lane[j] ^= lane[j] >> 29;
            }
        h = ((lane[0] * 31 + lane[1]) * 31 + lane[2]) * 31 + lane[3];
    }
    for (; i < n; i++) {
        h ^= b[i];
        h *= 1099511628211ull;
    }
    return h ^ uint64_t(n);
}

// Objects whose identity matters are never merged with an equal twin: the
// nodes of the page tree and of other trees and lists (what has a parent,
// children or neighbours), annotations and form fields, the catalog.
bool identity_matters(const value &v)
{
    if (!v.is(vk::dict)) return false;
    static const char *const keys[] = {"Parent", "Kids", "P", "Next", "Prev", "First", "Last",
                                       "Rect", "FT", "T", "Annots", "Dest"};
    for (const char *k : keys)
        if (v.get(k)) return true;
    if (const value *t = v.get("Type")) {
        static const char *const types[] = {"Page", "Pages", "Catalog", "Annot", "Outlines",
                                            "StructTreeRoot", "StructElem", "Sig", "MCR", "OBJR"};
        if (t->is(vk::name))
            for (const char *ty : types)
                if (t->text == ty) return true;
    }
    return false;
}

class modern_builder {
public:
    modern_builder(const pdf_doc *doc, const obj_repl *repl, const job_settings &set)
        : doc_(doc), repl_(repl), set_(set), index_(&doc->objs)
    {
    }

    // 0: written; 1: the document cannot be renumbered safely (fall back
    // to the classic structure); -1: failure with the error set.
    int32_t build(std::string *out, std::vector<int32_t> *renumber)
    {
        // An information dictionary inside the trailer that names objects
        // would need them renumbered outside any object: such a document
        // keeps its numbers, in the classic structure.
        bool info_refs = false;
        direct_info_ = input_trailer_info_dict(doc_, &info_refs);
        if (info_refs) return 1;
        if (!collect()) return 1;
        find_duplicates();
        number();
        emit(out);
        renumber->assign(size_t(doc_->max_obj) + 1, 0);
        for (const node &n : nodes_)
            if (n.in_num >= 0 && n.in_num <= doc_->max_obj) (*renumber)[size_t(n.in_num)] = nodes_[size_t(rep_of(n))].out_num;
        return 0;
    }

private:
    int32_t rep_of(const node &n) const { return class_rep_[size_t(n.cls)]; }

    // The node of object num, created (and queued) on first sight; -1 when
    // the document has no such object.
    int32_t node_of(int32_t num)
    {
        auto it = by_num_.find(num);
        if (it != by_num_.end()) return it->second;
        const obj_entry *e = index_.find(num);
        if (!e) return -1;
        const int32_t id = int32_t(nodes_.size());
        nodes_.emplace_back();
        nodes_.back().in_num = num;
        entry_of_.push_back(int32_t(e - doc_->objs.items));
        by_num_[num] = id;
        return id;
    }

    bool parse(node &n, const obj_entry &e, const obj_repl *r)
    {
        const uint8_t *data = doc_->data;
        const int32_t size = doc_->size;
        if (e.in_objstm) return e.text && pdfser::parse_at(e.text, 0, e.text_len, n.val);
        if (e.has_stream) {
            n.stream = true;
            if (r && r->new_dict) {
                const size_t dl = r->new_dict_len ? r->new_dict_len : strlen(r->new_dict);
                if (!pdfser::parse_at(reinterpret_cast<const uint8_t *>(r->new_dict), 0, int32_t(dl), n.val))
                    return false;
                n.data = r->new_data;
                n.len = size_t(r->new_len);
            } else {
                if (e.data_off < 0 || e.data_end < e.data_off || e.data_end > size) return false;
                if (!pdfser::parse_at(data, e.dict_off, dict_span_end(&e, size), n.val)) return false;
                n.data = data + e.data_off;
                n.len = size_t(e.data_end - e.data_off);
            }
            if (!n.val.is(vk::dict)) return false;
            n.val.erase("Length");  // written again, direct, from the data
            return true;
        }
        if (e.dict_off >= 0) return pdfser::parse_at(data, e.dict_off, dict_span_end(&e, size), n.val);
        const int32_t kw = e.hdr_off >= 0 ? find_kw(data, size, e.hdr_off, "obj") : -1;
        if (kw < 0 || e.endobj_off < kw + 3) return false;
        return pdfser::parse_at(data, kw + 3, e.endobj_off, n.val);
    }

    // Every reference inside the node's value, in the order renumber_refs
    // visits them: to a node (created on first sight), or -1 for a number
    // the document lacks (a broken reference, numbered once here).
    void gather_refs(int32_t self)
    {
        // nodes_ is a deque: adding nodes keeps this one where it is.
        node &n = nodes_[size_t(self)];
        std::vector<const value *> stack{&n.val};
        while (!stack.empty()) {
            const value *v = stack.back();
            stack.pop_back();
            if (v->is(vk::ref)) {
                const int32_t target = node_of(int32_t(v->ival));
                if (target < 0 && broken_map_.find(int32_t(v->ival)) == broken_map_.end())
                    broken_map_.emplace(int32_t(v->ival), int32_t(broken_map_.size()));
                n.refs.push_back(target);
            } else if (v->is(vk::array) || v->is(vk::dict)) {
                for (size_t i = v->items.size(); i-- > 0;) stack.push_back(&v->items[i]);
            }
        }
    }

    bool collect()
    {
        // Values hold their children by value in vectors: taking a pointer
        // into nodes_ is safe only while no node is added, so a node's
        // value is parsed first and its references gathered afterwards.
        std::vector<int32_t> queue;
        auto seed = [&](int32_t num) {
            if (num <= 0) return;
            const size_t before = nodes_.size();
            const int32_t id = node_of(num);
            if (id >= 0 && nodes_.size() > before) queue.push_back(id);
        };
        seed(doc_->root_obj);
        seed(doc_->info_obj);
        // The pages as loaded: a page list rebuilt from page objects names
        // pages that the catalog no longer reaches.
        for (int32_t i = 0; i < doc_->pages.count; i++) seed(doc_->pages.items[i].obj);
        for (size_t qi = 0; qi < queue.size(); qi++) {
            const int32_t id = queue[qi];
            const int32_t ei = entry_of_[size_t(id)];
            const obj_entry &e = doc_->objs.items[ei];
            node tmp;
            tmp.in_num = nodes_[size_t(id)].in_num;
            if (!parse(tmp, e, repl_ ? &repl_[ei] : nullptr)) return false;
            nodes_[size_t(id)] = std::move(tmp);
            const size_t before = nodes_.size();
            gather_refs(id);
            for (size_t k = before; k < nodes_.size(); k++) queue.push_back(int32_t(k));
        }
        order_ = queue;
        return true;
    }

    // Partition refinement: objects start in classes of equal content with
    // their references left out, then split by the classes their
    // references lead to, until no class splits. What stays together is
    // equal as a whole graph, cycles included.
    void find_duplicates()
    {
        const size_t n = nodes_.size();
        std::vector<uint64_t> base(n);
        std::vector<std::string> text(n);
        for (size_t i = 0; i < n; i++) {
            node &x = nodes_[i];
            x.mergeable = !identity_matters(x.val);
            signature(x.val, text[i]);
            if (x.stream) text[i] += "\nstream";
            base[i] = group_hash(text[i].data(), text[i].size());
            if (x.stream) base[i] = group_hash(x.data, x.len, base[i]);
        }
        // Initial classes: equal text (references included as written, which
        // the refinement then replaces by classes), equal data.
        std::vector<int32_t> cls(n, -1);
        int32_t count = 0;
        {
            std::unordered_map<uint64_t, std::vector<int32_t>> groups;
            for (size_t i = 0; i < n; i++) {
                if (!nodes_[i].mergeable) {
                    cls[i] = count++;
                    continue;
                }
                std::vector<int32_t> &g = groups[base[i] ^ (uint64_t(nodes_[i].refs.size()) << 1)];
                int32_t found = -1;
                for (int32_t j : g) {
                    if (same_content(nodes_[i], nodes_[size_t(j)], text[i], text[size_t(j)])) {
                        found = cls[size_t(j)];
                        break;
                    }
                }
                if (found < 0) {
                    found = count++;
                    g.push_back(int32_t(i));
                }
                cls[i] = found;
            }
        }
        // Refine by the classes of the references (-1 for a broken one).
        bool stable = false;
        for (int round = 0; round < k_max_rounds && !stable; round++) {
            std::unordered_map<std::string, int32_t> seen;
            std::vector<int32_t> next(n);
            int32_t c = 0;
            std::string key;
            for (size_t i = 0; i < n; i++) {
                if (!nodes_[i].mergeable) {
                    next[i] = c++;
                    continue;
                }
                key.assign(reinterpret_cast<const char *>(&cls[i]), sizeof(int32_t));
                for (int32_t r : nodes_[i].refs) {
                    const int32_t rc = r < 0 ? -1 : cls[size_t(r)];
                    key.append(reinterpret_cast<const char *>(&rc), sizeof rc);
                }
                auto ins = seen.emplace(key, c);
                if (ins.second) c++;
                next[i] = ins.first->second;
            }
            stable = c == count;
            cls.swap(next);
            count = c;
        }
        if (!stable) {
            // No fixed point within the rounds: merge nothing.
            for (size_t i = 0; i < n; i++) cls[i] = int32_t(i);
            count = int32_t(n);
        }
        class_rep_.assign(size_t(count), -1);
        for (int32_t id : order_) {
            nodes_[size_t(id)].cls = cls[size_t(id)];
            if (class_rep_[size_t(cls[size_t(id)])] < 0) class_rep_[size_t(cls[size_t(id)])] = id;
        }
    }

    // The value written with every reference as a bare "R": what an object
    // says apart from where its references lead.
    static void signature(const value &v, std::string &out)
    {
        value copy = v;
        std::vector<value *> stack{&copy};
        while (!stack.empty()) {
            value *x = stack.back();
            stack.pop_back();
            if (x->is(vk::ref)) {
                *x = value();
                x->kind = vk::keyword;
                x->text = "R";
            } else if (x->is(vk::array) || x->is(vk::dict)) {
                for (value &c : x->items) stack.push_back(&c);
            }
        }
        pdfser::serialize(copy, out);
    }

    static bool same_content(const node &a, const node &b, const std::string &ta, const std::string &tb)
    {
        if (a.stream != b.stream || ta != tb) return false;
        return !a.stream || (a.len == b.len && (a.len == 0 || memcmp(a.data, b.data, a.len) == 0));
    }

    void number()
    {
        int32_t next = 1;
        for (int32_t id : order_) {
            node &n = nodes_[size_t(id)];
            if (rep_of(n) != id) continue;
            n.out_num = next++;
            (n.stream ? streams_ : objects_).push_back(id);
        }
        last_object_ = next - 1;
    }

    // Rewrites every reference of node id to the output numbering.
    void renumber_refs(int32_t id)
    {
        node &n = nodes_[size_t(id)];
        std::vector<value *> stack{&n.val};
        size_t k = 0;
        while (!stack.empty()) {
            value *v = stack.back();
            stack.pop_back();
            if (v->is(vk::ref)) {
                const int32_t target = k < n.refs.size() ? n.refs[k] : -1;
                k++;
                if (target >= 0) {
                    v->ival = nodes_[size_t(rep_of(nodes_[size_t(target)]))].out_num;
                } else {
                    v->ival = broken_num(int32_t(v->ival));
                }
                v->gen = 0;
            } else if (v->is(vk::array) || v->is(vk::dict)) {
                for (size_t i = v->items.size(); i-- > 0;) stack.push_back(&v->items[i]);
            }
        }
    }

    // A reference to an object the input lacks stays a reference to
    // nothing: a number after every written object, listed as free.
    int32_t broken_num(int32_t in_num) const
    {
        auto it = broken_map_.find(in_num);
        return it == broken_map_.end() ? 0 : last_object_ + 1 + it->second;
    }

    static void put_uint(std::string &out, uint64_t v)
    {
        char tmp[24];
        int k = 0;
        do {
            tmp[k++] = char('0' + v % 10);
            v /= 10;
        } while (v);
        while (k) out += tmp[--k];
    }

    std::string deflate(const std::string &raw)
    {
        uint8_t *z = nullptr;
        size_t zl = 0;
        if (compress_bytes(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), set_, &z, &zl) != 0) {
            free(z);
            throw std::bad_alloc();
        }
        std::string s(reinterpret_cast<const char *>(z), zl);
        free(z);
        return s;
    }

    void emit(std::string *out)
    {
        for (int32_t id : order_)
            if (rep_of(nodes_[size_t(id)]) == id) renumber_refs(id);

        // Numbers after the objects: the broken targets, the object
        // streams, then the cross-reference stream. Each object is
        // serialized once; chunks hold indexes into objects_.
        std::vector<std::string> texts(objects_.size());
        std::vector<std::vector<size_t>> chunks;
        std::vector<size_t> large;
        {
            std::vector<size_t> cur;
            size_t bytes = 0;
            for (size_t k = 0; k < objects_.size(); k++) {
                pdfser::serialize(nodes_[size_t(objects_[k])].val, texts[k]);
                const size_t sz = texts[k].size();
                if (sz > k_objstm_bytes) {
                    // A very large object stands on its own, plainly.
                    large.push_back(k);
                    continue;
                }
                if (!cur.empty() && (cur.size() >= k_objstm_objects || bytes + sz > k_objstm_bytes)) {
                    chunks.push_back(std::move(cur));
                    cur.clear();
                    bytes = 0;
                }
                cur.push_back(k);
                bytes += sz;
            }
            if (!cur.empty()) chunks.push_back(std::move(cur));
        }
        const int32_t first_stm = last_object_ + 1 + int32_t(broken_map_.size());
        const int32_t xref_num = first_stm + int32_t(chunks.size());
        const int32_t size = xref_num + 1;
        std::vector<uint8_t> type(size_t(size), 0);
        std::vector<uint64_t> f2(size_t(size), 0), f3(size_t(size), 0);

        // Each object stream's header and body, then all of them deflated
        // side by side (they are independent; the bytes do not depend on
        // the thread count).
        std::vector<std::string> heads(chunks.size()), packed(chunks.size());
        for (size_t c = 0; c < chunks.size(); c++) {
            std::string &header = heads[c];
            std::string body;
            for (size_t k = 0; k < chunks[c].size(); k++) {
                const size_t at = chunks[c][k];
                const node &n = nodes_[size_t(objects_[at])];
                put_uint(header, uint64_t(n.out_num));
                header += ' ';
                put_uint(header, body.size());
                header += ' ';
                body += texts[at];
                body += '\n';
                std::string().swap(texts[at]);
                type[size_t(n.out_num)] = 2;
                f2[size_t(n.out_num)] = uint64_t(first_stm + int32_t(c));
                f3[size_t(n.out_num)] = k;
            }
            packed[c] = header + body;
        }
        std::atomic<bool> failed{false};
        rkpar::run_tasks(int32_t(chunks.size()), rkpar::thread_count(set_.threads), [&](int32_t c) {
            try {
                packed[size_t(c)] = deflate(packed[size_t(c)]);
            } catch (...) {
                failed = true;
            }
        });
        if (failed) throw std::bad_alloc();

        out->clear();
        out->reserve(size_t(doc_->size) / 2 + 4096);
        *out += "%PDF-";
        *out += version();
        *out += "\n%\xE2\xE3\xCF\xD3\n";

        // Object streams.
        for (size_t c = 0; c < chunks.size(); c++) {
            const std::string &z = packed[c];
            const int32_t num = first_stm + int32_t(c);
            type[size_t(num)] = 1;
            f2[size_t(num)] = out->size();
            put_uint(*out, uint64_t(num));
            *out += " 0 obj\n<</Type/ObjStm/N ";
            put_uint(*out, chunks[c].size());
            *out += "/First ";
            put_uint(*out, heads[c].size());
            *out += "/Filter/FlateDecode/Length ";
            put_uint(*out, z.size());
            *out += ">>\nstream\n";
            *out += z;
            *out += "\nendstream\nendobj\n";
            std::string().swap(packed[c]);
        }
        // Objects too large for an object stream.
        for (size_t at : large) {
            const node &n = nodes_[size_t(objects_[at])];
            type[size_t(n.out_num)] = 1;
            f2[size_t(n.out_num)] = out->size();
            put_uint(*out, uint64_t(n.out_num));
            *out += " 0 obj\n";
            *out += texts[at];
            *out += "\nendobj\n";
        }
        // Streams.
        for (int32_t id : streams_) {
            node &n = nodes_[size_t(id)];
            type[size_t(n.out_num)] = 1;
            f2[size_t(n.out_num)] = out->size();
            put_uint(*out, uint64_t(n.out_num));
            *out += " 0 obj\n";
            n.val.set("Length", value::make_int(int64_t(n.len)));
            pdfser::serialize(n.val, *out);
            *out += "\nstream\n";
            out->append(reinterpret_cast<const char *>(n.data), n.len);
            *out += "\nendstream\nendobj\n";
        }
        const uint64_t xref_off = out->size();
        type[size_t(xref_num)] = 1;
        f2[size_t(xref_num)] = xref_off;
        f3[0] = 65535;
        int w2 = 1;
        for (uint64_t v = xref_off; v > 0xFF; v >>= 8) w2++;
        const int w3 = 2;
        const size_t row = size_t(1 + w2 + w3);
        // Rows with the PNG Up predictor: offsets grow slowly, so the
        // differences compress well.
        std::string rows;
        rows.reserve(size_t(size) * (row + 1));
        std::string prev(row, '\0'), cur(row, '\0');
        for (int32_t i = 0; i < size; i++) {
            cur[0] = char(type[size_t(i)]);
            for (int b = 0; b < w2; b++) cur[size_t(1 + b)] = char(uint8_t(f2[size_t(i)] >> (8 * (w2 - 1 - b))));
            for (int b = 0; b < w3; b++) cur[size_t(1 + w2 + b)] = char(uint8_t(f3[size_t(i)] >> (8 * (w3 - 1 - b))));
            rows += '\x02';
            for (size_t b = 0; b < row; b++) rows += char(uint8_t(cur[b] - prev[b]));
            prev.swap(cur);
        }
        const std::string z = deflate(rows);
        put_uint(*out, uint64_t(xref_num));
        *out += " 0 obj\n<</Type/XRef/Size ";
        put_uint(*out, uint64_t(size));
        *out += "/W[1 ";
        put_uint(*out, uint64_t(w2));
        *out += " 2]/Root ";
        put_uint(*out, uint64_t(out_num_of(doc_->root_obj)));
        *out += " 0 R";
        if (doc_->info_obj > 0 && out_num_of(doc_->info_obj) > 0) {
            *out += "/Info ";
            put_uint(*out, uint64_t(out_num_of(doc_->info_obj)));
            *out += " 0 R";
        } else if (!direct_info_.empty()) {
            *out += "/Info";
            *out += direct_info_;
        }
        const std::string id = input_trailer_id(doc_);
        if (!id.empty()) {
            *out += "/ID";
            *out += id;
        }
        *out += "/Filter/FlateDecode/DecodeParms<</Columns ";
        put_uint(*out, row);
        *out += "/Predictor 12>>/Length ";
        put_uint(*out, z.size());
        *out += ">>\nstream\n";
        *out += z;
        *out += "\nendstream\nendobj\nstartxref\n";
        put_uint(*out, xref_off);
        *out += "\n%%EOF\n";
    }

    int32_t out_num_of(int32_t in_num) const
    {
        auto it = by_num_.find(in_num);
        if (it == by_num_.end()) return 0;
        return nodes_[size_t(rep_of(nodes_[size_t(it->second)]))].out_num;
    }

    // The header version: the input's, but at least 1.5 (object and
    // cross-reference streams).
    std::string version() const
    {
        const char *v = doc_->xref.version;
        int major = 0, minor = 0;
        if (v[0] >= '0' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9' && v[3] == 0) {
            major = v[0] - '0';
            minor = v[2] - '0';
        }
        if (major > 1 || (major == 1 && minor >= 5)) return std::string(v);
        return "1.5";
    }

    const pdf_doc *doc_;
    const obj_repl *repl_;
    const job_settings &set_;
    obj_index index_;
    std::deque<node> nodes_;
    std::vector<int32_t> entry_of_;  // doc->objs index of each node
    std::unordered_map<int32_t, int32_t> by_num_;
    std::vector<int32_t> order_;     // nodes in the order they were reached
    std::vector<int32_t> class_rep_;
    std::vector<int32_t> objects_, streams_;
    std::unordered_map<int32_t, int32_t> broken_map_;  // input number -> order of first sight
    int32_t last_object_ = 0;
    std::string direct_info_;  // the trailer's /Info, written there as a dictionary
};

}  // namespace

int32_t write_modern(const pdf_doc *doc, const obj_repl *repl, const job_settings &set, std::string *out,
                     std::vector<int32_t> *renumber)
{
    modern_builder b(doc, repl, set);
    return b.build(out, renumber);
}

}  // namespace pdfcompress
