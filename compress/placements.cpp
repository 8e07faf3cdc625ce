// Where the pages draw each image: a walk over every page's content (and
// the form XObjects it draws, recursively) that follows the graphics state
// operators q, Q and cm and measures each image XObject drawn by Do as the
// image's unit square mapped by the current transformation matrix.
//
// Whatever the walk cannot measure with certainty marks the images
// concerned as not known, and those keep their pixels: a stream with an
// extra Q or an unclosed q, a cm that is not six finite numbers or whose
// scale is zero or huge, a form that draws itself (directly or through
// others) or lies deeper than k_max_form_depth, content that does not
// decode; images that patterns, fonts, graphics states or annotation
// appearances may draw are marked not known too. The work is bounded by a budget of tokens over the whole
// document (forms drawn many times are walked each time); a document that
// exceeds it gets no placements at all.

#include "compress/internal.h"
#include "serializer/lexer.h"
#include "serializer/value.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pdfcompress {

namespace {

using pdfser::value;
using pdfser::vk;

constexpr int k_max_form_depth = 12;
// Tokens read over the whole walk, forms counted each time they are drawn.
constexpr int64_t k_token_budget = int64_t(32) << 20;
// Decoded bytes of one content stream and of all of them together.
constexpr int64_t k_max_content = int64_t(256) << 20;
constexpr int64_t k_max_all_content = int64_t(1) << 30;
// A transformation entry or a drawn side beyond this many points (about
// 3.5 km) is taken as a mistake rather than a size.
constexpr double k_max_coord = 1e7;
constexpr int k_max_parents = 64;
constexpr int k_max_ref_hops = 8;

struct matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// m then n: the matrix that maps through m first and n second.
matrix concat(const matrix &m, const matrix &n)
{
    matrix r;
    r.a = m.a * n.a + m.b * n.c;
    r.b = m.a * n.b + m.b * n.d;
    r.c = m.c * n.a + m.d * n.c;
    r.d = m.c * n.b + m.d * n.d;
    r.e = m.e * n.a + m.f * n.c + n.e;
    r.f = m.e * n.b + m.f * n.d + n.f;
    return r;
}

bool sane(const matrix &m)
{
    const double v[6] = {m.a, m.b, m.c, m.d, m.e, m.f};
    for (double x : v)
        if (!std::isfinite(x) || std::fabs(x) > k_max_coord) return false;
    return true;
}

// A number token's value: integers exactly, reals as "[sign]digits[.digits]"
// read without the locale. false for anything else.
bool number_of(const pdfser::token &t, double *out)
{
    if (t.kind == pdfser::tok::integer && !t.overflow) {
        *out = double(t.ival);
        return true;
    }
    if (t.kind != pdfser::tok::real && !(t.kind == pdfser::tok::integer && t.overflow)) return false;
    const std::string &s = t.text;
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    double v = 0, scale = 1;
    bool dot = false, digits = false;
    for (; i < s.size(); i++) {
        const char ch = s[i];
        if (ch == '.' && !dot) {
            dot = true;
            continue;
        }
        if (ch < '0' || ch > '9') return false;
        digits = true;
        if (dot) {
            scale /= 10;
            v += (ch - '0') * scale;
        } else {
            v = v * 10 + (ch - '0');
        }
    }
    if (!digits) return false;
    *out = neg ? -v : v;
    return true;
}

struct walker {
    const pdf_doc *doc;
    std::map<int32_t, drawn_extent> found;
    std::set<int32_t> poisoned_forms;
    std::vector<int32_t> form_stack;  // forms being walked, outermost first
    int64_t tokens = 0;
    int64_t content_bytes = 0;
    bool exhausted = false;

    // The value of object num (following references up to a few hops), or
    // false when it is missing or does not parse.
    bool object(int32_t num, value &out, const obj_entry **entry = nullptr)
    {
        for (int hop = 0; hop < k_max_ref_hops; hop++) {
            const obj_entry *e = obj_find(&doc->objs, num);
            if (!e) return false;
            if (entry) *entry = e;
            bool ok = false;
            if (e->in_objstm) {
                ok = e->text && pdfser::parse_at(e->text, 0, e->text_len, out);
            } else if (e->dict_off >= 0) {
                ok = pdfser::parse_at(doc->data, e->dict_off, dict_span_end(e, doc->size), out);
            } else if (e->hdr_off >= 0) {
                const int32_t end = e->endobj_off > 0 && e->endobj_off <= doc->size ? e->endobj_off : doc->size;
                pdfser::lexer lx(doc->data, e->hdr_off, end);
                lx.next(false);
                lx.next(false);
                const pdfser::token kw = lx.next(false);
                ok = kw.kind == pdfser::tok::keyword && kw.text == "obj" && pdfser::parse_value(lx, out);
            }
            if (!ok) return false;
            if (!out.is(vk::ref)) return true;
            num = int32_t(out.ival);
        }
        return false;
    }

    // v itself, or the object it refers to.
    bool resolve(const value *v, value &out)
    {
        if (!v) return false;
        if (v->is(vk::ref)) return v->ival > 0 && v->ival <= INT32_MAX && object(int32_t(v->ival), out);
        out = *v;
        return true;
    }

    drawn_extent &record(int32_t num)
    {
        drawn_extent &d = found[num];
        d.num = num;
        return d;
    }

    void unknown(int32_t num) { record(num).known = false; }

    // Marks as not known every image the resources name, and those of the
    // forms they name (each form once).
    void poison(const value &resources, int depth)
    {
        if (depth > k_max_form_depth) return;
        value xobjects;
        if (!resolve(resources.get("XObject"), xobjects) || !xobjects.is(vk::dict)) return;
        for (const value &item : xobjects.items) {
            if (!item.is(vk::ref) || item.ival <= 0 || item.ival > INT32_MAX) continue;
            const int32_t num = int32_t(item.ival);
            value dict;
            if (!object(num, dict) || !dict.is(vk::dict)) continue;
            const value *sub = dict.get("Subtype");
            if (!sub || !sub->is(vk::name)) continue;
            if (sub->text == "Image") {
                unknown(num);
            } else if (sub->text == "Form" && poisoned_forms.insert(num).second) {
                value res;
                if (resolve(dict.get("Resources"), res) && res.is(vk::dict)) poison(res, depth + 1);
            }
        }
    }

    std::set<int32_t> reached;  // objects poison_reachable has entered

    // Marks as not known every image reachable from v through references
    // (/Parent, and an annotation's /P, which lead back to pages, not
    // followed;
    // each object entered once): the images that patterns, fonts, graphics
    // states or annotation appearances may draw, where this walk does not
    // measure them.
    void poison_reachable(const value &v)
    {
        std::vector<value> todo{v};
        while (!todo.empty()) {
            if (++tokens > k_token_budget) {
                exhausted = true;
                return;
            }
            value cur = std::move(todo.back());
            todo.pop_back();
            if (cur.is(vk::ref)) {
                if (cur.ival <= 0 || cur.ival > INT32_MAX) continue;
                const int32_t num = int32_t(cur.ival);
                if (!reached.insert(num).second) continue;
                value target;
                if (!object(num, target)) continue;
                if (target.is(vk::dict)) {
                    const value *sub = target.get("Subtype");
                    if (sub && sub->is(vk::name) && sub->text == "Image") unknown(num);
                }
                todo.push_back(std::move(target));
            } else if (cur.is(vk::dict)) {
                // An annotation (it has a /Rect) names its page with /P.
                const bool annot = cur.get("Rect") != nullptr;
                for (size_t k = 0; k < cur.items.size(); k++)
                    if (cur.keys[k] != "Parent" && !(annot && cur.keys[k] == "P")) todo.push_back(cur.items[k]);
            } else if (cur.is(vk::array)) {
                for (const value &item : cur.items) todo.push_back(item);
            }
        }
    }

    // The parts of a resource dictionary other than its XObjects.
    void poison_other_resources(const value &resources)
    {
        for (const char *key : {"Pattern", "Font", "ExtGState", "Shading"}) {
            const value *v = resources.get(key);
            if (v) poison_reachable(*v);
        }
    }

    // The decoded content of stream object num; false when it does not
    // decode or the content budget is spent.
    bool stream_content(int32_t num, std::string &out)
    {
        const obj_entry *e = obj_find(&doc->objs, num);
        if (!e || !e->has_stream || e->in_objstm || e->dict_off < 0 || e->data_off < 0 ||
            e->data_end < e->data_off || e->data_end > doc->size)
            return false;
        int32_t len = 0;
        std::unique_ptr<uint8_t, decltype(&free)> bytes(
            decode_stream(e, doc->data, doc->size, &len, &doc->objs, k_max_content), &free);
        if (!bytes && e->data_end > e->data_off) return false;
        content_bytes += len;
        if (content_bytes > k_max_all_content) {
            exhausted = true;
            return false;
        }
        out.append(reinterpret_cast<const char *>(bytes.get()), size_t(len));
        return true;
    }

    // Skips an inline image: from just after its "ID" to just after its
    // "EI" (preceded by white space, followed by white space, a delimiter
    // or the end). The position after the data, or -1 without an "EI".
    static int32_t skip_inline_image(const uint8_t *d, int32_t pos, int32_t end)
    {
        for (int32_t p = pos + 1; p + 1 < end; p++) {
            if (d[p] != 'E' || d[p + 1] != 'I' || !pdfser::is_white(d[p - 1])) continue;
            if (p + 2 == end || pdfser::is_white(d[p + 2]) || pdfser::is_delim(d[p + 2])) return p + 2;
        }
        return -1;
    }

    // Walks one content stream under ctm with its resources; the extents
    // it measures go to *draws. false when the stream cannot be measured.
    bool walk(const std::string &content, const value &resources, matrix ctm, int depth,
              std::vector<drawn_extent> *draws)
    {
        poison_other_resources(resources);
        const uint8_t *d = reinterpret_cast<const uint8_t *>(content.data());
        const int32_t end = int32_t(content.size());
        pdfser::lexer lx(d, 0, end);
        std::vector<matrix> saved;
        double nums[6] = {0, 0, 0, 0, 0, 0};
        int operands = 0;  // operands since the last operator
        int numeric = 0;   // of them, numbers at the end of the list
        std::string name;  // the last operand when it is a name
        bool name_last = false;
        bool ok = true;
        value xobjects;
        bool have_xobjects = false, looked_up = false;
        for (;;) {
            if (++tokens > k_token_budget) {
                exhausted = true;
                return false;
            }
            const int32_t before = lx.pos();
            pdfser::token t = lx.next(true);
            if (t.kind == pdfser::tok::end) break;
            if (lx.pos() <= before) return false;  // no progress: never loops
            double v;
            if (number_of(t, &v)) {
                for (int k = 0; k < 5; k++) nums[k] = nums[k + 1];
                nums[5] = v;
                operands++;
                numeric = numeric < 6 ? numeric + 1 : 6;
                name_last = false;
                continue;
            }
            if (t.kind != pdfser::tok::keyword) {
                operands++;
                numeric = 0;
                name_last = t.kind == pdfser::tok::name;
                if (name_last) name = t.text;
                continue;
            }
            const std::string &op = t.text;
            if (op == "q") {
                saved.push_back(ctm);
            } else if (op == "Q") {
                if (saved.empty()) {
                    ok = false;
                } else {
                    ctm = saved.back();
                    saved.pop_back();
                }
            } else if (op == "cm") {
                matrix m;
                m.a = nums[0], m.b = nums[1], m.c = nums[2], m.d = nums[3], m.e = nums[4], m.f = nums[5];
                const matrix next = concat(m, ctm);
                if (operands != 6 || numeric != 6 || !sane(m) || !sane(next) ||
                    m.a * m.d - m.b * m.c == 0) {
                    ok = false;
                } else {
                    ctm = next;
                }
            } else if (op == "Do") {
                if (operands != 1 || !name_last) {
                    ok = false;
                } else {
                    if (!looked_up) {
                        looked_up = true;
                        have_xobjects = resolve(resources.get("XObject"), xobjects) && xobjects.is(vk::dict);
                    }
                    const value *ref = have_xobjects ? xobjects.get(name.c_str()) : nullptr;
                    if (ref && ref->is(vk::ref) && ref->ival > 0 && ref->ival <= INT32_MAX) {
                        if (!draw(int32_t(ref->ival), resources, ctm, depth, draws)) ok = false;
                    }
                }
            } else if (op == "BI") {
                // The dictionary entries up to "ID", then binary data.
                int32_t data_at = -1;
                for (;;) {
                    if (++tokens > k_token_budget) {
                        exhausted = true;
                        return false;
                    }
                    const int32_t at = lx.pos();
                    pdfser::token u = lx.next(false);
                    if (u.kind == pdfser::tok::end || lx.pos() <= at) break;
                    if (u.kind == pdfser::tok::keyword && u.text == "ID") {
                        data_at = u.stop;
                        break;
                    }
                }
                if (data_at < 0) return false;
                const int32_t after = skip_inline_image(d, data_at, end);
                if (after < 0) return false;
                lx.seek(after);
            }
            operands = 0;
            numeric = 0;
            name_last = false;
            if (exhausted) return false;
        }
        return ok && saved.empty();
    }

    // Do of XObject num under ctm: an image's extent, or a form walked.
    // false when the drawing cannot be measured.
    bool draw(int32_t num, const value &parent_resources, const matrix &ctm, int depth,
              std::vector<drawn_extent> *draws)
    {
        value dict;
        if (!object(num, dict) || !dict.is(vk::dict)) return true;  // draws nothing
        const value *sub = dict.get("Subtype");
        if (!sub || !sub->is(vk::name)) return true;
        if (sub->text == "Image") {
            drawn_extent x;
            x.num = num;
            x.width = std::hypot(ctm.a, ctm.b);
            x.height = std::hypot(ctm.c, ctm.d);
            if (!std::isfinite(x.width) || !std::isfinite(x.height) || x.width <= 0 || x.height <= 0 ||
                x.width > k_max_coord || x.height > k_max_coord)
                return false;
            draws->push_back(x);
            return true;
        }
        if (sub->text != "Form") return true;
        value own;
        const bool has_own = resolve(dict.get("Resources"), own) && own.is(vk::dict);
        const value &res = has_own ? own : parent_resources;
        // A form that draws itself, or lies too deep, cannot be measured.
        if (depth + 1 > k_max_form_depth ||
            std::find(form_stack.begin(), form_stack.end(), num) != form_stack.end()) {
            if (has_own && poisoned_forms.insert(num).second) poison(own, depth + 1);
            return false;
        }
        matrix m;
        const value *mv = dict.get("Matrix");
        value marr;
        if (mv && resolve(mv, marr)) {
            if (!marr.is(vk::array) || marr.items.size() != 6) return false;
            double v[6];
            for (int k = 0; k < 6; k++) {
                const value &it = marr.items[size_t(k)];
                if (it.is(vk::integer)) v[k] = double(it.ival);
                else if (it.is(vk::real)) {
                    pdfser::token t;
                    t.kind = pdfser::tok::real;
                    t.text = it.text;
                    if (!number_of(t, &v[k])) return false;
                } else {
                    return false;
                }
            }
            m.a = v[0], m.b = v[1], m.c = v[2], m.d = v[3], m.e = v[4], m.f = v[5];
            if (!sane(m) || m.a * m.d - m.b * m.c == 0) return false;
        }
        const matrix inner = concat(m, ctm);
        if (!sane(inner)) return false;
        std::string content;
        if (!stream_content(num, content)) {
            if (has_own) poison(own, depth + 1);
            return false;
        }
        form_stack.push_back(num);
        std::vector<drawn_extent> mine;
        const bool ok = walk(content, res, inner, depth + 1, &mine);
        form_stack.pop_back();
        if (!ok) {
            for (const drawn_extent &x : mine) unknown(x.num);
            poison(res, depth + 1);
            return true;  // the form's images are marked; the caller goes on
        }
        draws->insert(draws->end(), mine.begin(), mine.end());
        return true;
    }

    // A page's resources: its own, else the nearest ancestor's.
    bool page_resources(const value &page, value &out)
    {
        value node = page;
        for (int k = 0; k < k_max_parents; k++) {
            if (resolve(node.get("Resources"), out) && out.is(vk::dict)) return true;
            value parent;
            if (!resolve(node.get("Parent"), parent) || !parent.is(vk::dict)) return false;
            node = std::move(parent);
        }
        return false;
    }

    void page(int32_t page_num)
    {
        value dict, resources;
        if (!object(page_num, dict) || !dict.is(vk::dict)) return;
        const bool has_res = page_resources(dict, resources);
        if (!has_res) resources = value();
        // The page's content: one stream or an array of them, joined with
        // a line break between them.
        std::string content;
        bool decoded = true;
        const value *c = dict.get("Contents");
        if (c && c->is(vk::ref)) {
            value target;
            const obj_entry *e = obj_find(&doc->objs, int32_t(std::min<int64_t>(c->ival, INT32_MAX)));
            if (e && e->has_stream) {
                decoded = stream_content(e->num, content);
            } else if (resolve(c, target) && target.is(vk::array)) {
                for (const value &item : target.items) {
                    if (!item.is(vk::ref) || item.ival <= 0 || item.ival > INT32_MAX ||
                        !stream_content(int32_t(item.ival), content)) {
                        decoded = false;
                        break;
                    }
                    content += '\n';
                }
            } else {
                decoded = false;
            }
        } else if (c && c->is(vk::array)) {
            for (const value &item : c->items) {
                if (!item.is(vk::ref) || item.ival <= 0 || item.ival > INT32_MAX ||
                    !stream_content(int32_t(item.ival), content)) {
                    decoded = false;
                    break;
                }
                content += '\n';
            }
        } else if (c) {
            decoded = false;
        }
        // Images in annotation appearances are drawn where this walk does
        // not measure them.
        if (const value *annots = dict.get("Annots")) {
            value list;
            if (resolve(annots, list) && list.is(vk::array)) {
                for (const value &a : list.items) {
                    value annot;
                    if (!resolve(&a, annot) || !annot.is(vk::dict)) continue;
                    if (const value *ap = annot.get("AP")) poison_reachable(*ap);
                }
            }
        }
        std::vector<drawn_extent> draws;
        const bool ok = decoded && walk(content, resources, matrix(), 0, &draws);
        if (!ok) {
            for (const drawn_extent &x : draws) unknown(x.num);
            if (has_res) poison(resources, 0);
            return;
        }
        for (const drawn_extent &x : draws) {
            drawn_extent &r = record(x.num);
            r.width = std::max(r.width, x.width);
            r.height = std::max(r.height, x.height);
        }
    }
};

}  // namespace

void find_placements(const pdf_doc *doc, std::vector<drawn_extent> *out)
{
    out->clear();
    walker w{doc, {}, {}, {}, 0, 0, false, {}};
    for (int32_t i = 0; i < doc->pages.count && !w.exhausted; i++) w.page(doc->pages.items[i].obj);
    if (w.exhausted) return;  // too much to measure: no image is scaled
    out->reserve(w.found.size());
    for (const auto &kv : w.found) out->push_back(kv.second);
}

const drawn_extent *placement_of(const std::vector<drawn_extent> &list, int32_t num)
{
    auto it = std::lower_bound(list.begin(), list.end(), num,
                               [](const drawn_extent &x, int32_t n) { return x.num < n; });
    return it != list.end() && it->num == num ? &*it : nullptr;
}

}  // namespace pdfcompress
