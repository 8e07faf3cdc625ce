// Page tree: node types, /Kids, rotation inheritance, page boxes (never
// inherited), loops, inline dictionaries and very deep trees.

#include "reader/internal.h"
#include "reader_test_util.h"

using rdtest::Exact;
using rdtest::Loaded;
using rdtest::make_pdf;

namespace {

// Tests the page-tree reader at three levels. obj_type and parse_kids are run on single
// dictionaries. resolve_pages is run on an object table built by scan_pass1 and scan_pass2. Whole
// documents from make_pdf are loaded through Loaded, and the resulting page list is checked.
// k_catalog makes object 2 the tree root in most of these documents. The checks cover rotation
// inheritance, page boxes that fall back to a default, loops, and repeated, missing, foreign or
// inline kids, up to trees of a million nodes.
const char *k_catalog = "<</Type/Catalog/Pages 2 0 R>>";

TEST(ReaderPageTree, NodeTypesAndKids)
{
    // Expected obj_type results: 2 for a /Pages node, 1 for a /Page, 0 otherwise. A /Type inside a
    // nested dictionary or a string does not count, and a later top-level /Type can still match.
    struct {
        const char *dict;
        int32_t type;
    } types[] = {
        {"<</Type /Pages/Kids[]>>", 2},
        {"<</Type/Page>>", 1},
        {"<</Type /PageLabel>>", 0},
        {"<</Resources<</Type/Page>>/Type/Font>>", 0},
        {"<</Resources<</Type/Pages>>/Type/Page>>", 1},
        {"<</Type/Pagesx>>", 0},
        {"<</Type/Catalog/X/Type/Page>>", 1},  // a /Type whose value is not /Page... is passed over
        {"<</Type 5/Type/Page>>", 1},
        {"<</A(/Type/Page)>>", 0},
    };
    for (auto &t : types) {
        Exact d(t.dict);
        // The entry places the dictionary at offset 0 of the buffer and sets the stream and endobj
        // offsets to -1.
        obj_entry e{};
        e.dict_off = 0;
        e.stream_off = e.endobj_off = -1;
        EXPECT_EQ(obj_type(d.p, d.len, &e, nullptr, 0), t.type) << t.dict;
        // The same text unpacked from an object stream.
        obj_entry s{};
        // With in_objstm set and dict_off at -1, the text is read from the last two arguments
        // rather than the file buffer.
        s.in_objstm = 1;
        s.dict_off = -1;
        EXPECT_EQ(obj_type(nullptr, 0, &s, d.p, d.len), t.type) << t.dict;
    }
    // An entry with no dictionary offset yields 0 even when the buffer holds an array.
    obj_entry none{};
    none.dict_off = -1;
    Exact x("[1 0 R]");
    EXPECT_EQ(obj_type(x.p, x.len, &none, nullptr, 0), 0);

    // Expected parse_kids results. The result is the number of references written, 0 when none are
    // found and -1 with no /Kids. It is -2 when an inline dictionary appears. A non-array /Kids is
    // skipped in favour of a later one. Object 0 is dropped.
    struct {
        const char *dict;
        int32_t result;
        std::vector<int32_t> kids;
    } kids[] = {
        {"<</Kids [4 0 R 5 0 R]>>", 2, {4, 5}},
        {"<</Kids [1 2 3]>>", 0, {}},  // numbers without "R" are no references
        {"<</Kids []>>", 0, {}},
        {"<</Kids [", 0, {}},
        {"<</Kids 7 0 R/Kids[8 0 R]>>", 1, {8}},
        {"<</Count 2>>", -1, {}},
        {"<</Kids [3 0 R << /Type /Page >>]>>", -2, {}},
        {"<</Kids [0 0 R 6 0 R <3F> 9 0 R]>>", 2, {6, 9}},  // a hex string is passed over whole
        // Entries that are not references take no reference apart.
        {"<</Kids [3 0 R 12 6 0 R]>>", 2, {3, 6}},
        {"<</Kids [3 0 R null/X(4 0 R)1.5 6 0 R]>>", 2, {3, 6}},
        {"<</Kids [3 0 R % 4 0 R\n-2 6 0 R 7]>>", 2, {3, 6}},
        {"<</Kids [3 0 R 6 0 Rx 7 -1 R 8 0 R]>>", 2, {3, 8}},
        {"<</Kids [4 0 R 5 0 R 6 0 R]>>", 2, {4, 5}},  // room for two
    };
    for (auto &k : kids) {
        Exact d(k.dict);
        obj_entry e{};
        e.dict_off = 0;
        e.stream_off = e.endobj_off = -1;
        // The output has room for two kids, so the last case returns 2 and drops the third
        // reference.
        int32_t out[2] = {0, 0};
        EXPECT_EQ(parse_kids(d.p, d.len, &e, nullptr, 0, out, 2), k.result) << k.dict;
        // Only the expected number of slots is checked; slots past it keep their zero start
        // values.
        for (size_t i = 0; i < k.kids.size(); i++) EXPECT_EQ(out[i], k.kids[i]) << k.dict;
    }
}

// Expected values for one loaded page: its object, its parent node, the rotation inherited from
// ancestors, the rotation in effect, and the box corners.
struct PageExpect {
    int32_t obj, parent, inh_rotate, rotate;
    double x0, y0, x1, y1;
};

TEST(ReaderPageTree, RotationIsInheritedBoxesAreNot)
{
    // Node 2 carries /Rotate 180 and a MediaBox, but pages without a usable box of their own get
    // the 595 by 842 default, not the node's box. Node 9 changes the inherited rotation to 270 for
    // its subtree.
    std::string text = make_pdf({
        {1, k_catalog},
        {2, "<</Type/Pages/Rotate 180/MediaBox[0 0 100 100]/Kids[3 0 R 4 0 R 5 0 R 6 0 R 7 0 R]/Count 7>>"},
        {3, "<</Type/Page/Parent 2 0 R/Rotate 90/MediaBox[0 0 612 792]/CropBox[10 10 600 780]>>"},
        {4, "<</Type/Page/Parent 2 0 R/MediaBox 12 0 R>>"},
        {5, "<</Type/Page/Parent 2 0 R/Rotate 450/MediaBox[0 0 0 792]>>"},
        {6, "<</Type/Page/Parent 2 0 R/Rotate -90/MediaBox[-.5 0 1.25 2]>>"},
        {7, "<</Type/Pages/Parent 2 0 R/Kids[8 0 R 9 0 R]>>"},
        {8, "<</Type/Page/Parent 7 0 R/CropBox[0 0 5]/MediaBox [1 2 3 4]>>"},
        {9, "<</Type/Pages/Parent 7 0 R/Rotate 270/Kids[10 0 R 11 0 R]>>"},
        {10, "<</Type/Pages/Parent 9 0 R/Kids[13 0 R]>>"},
        {11, "<</Type/Page/Parent 9 0 R/Rotate 0>>"},
        {12, "[0 0 612 792]"},
        {13, "<</Type/Page/Parent 10 0 R>>"},
    });
    Loaded l(text);
    ASSERT_EQ(l.ok, 1) << l.err;
    // Pages come in depth-first order: 3, 4, 5 and 6, then 8 under node 7, then 13 under nodes 9
    // and 10, then 11. The rows trace these cases: page 3's CropBox wins over its MediaBox. Page
    // 4's indirect MediaBox gives the default. Page 5's /Rotate 450 becomes 90, and its zero-width
    // box gives the default. Page 6's -90 leaves 180. Page 8's three-number CropBox falls back to
    // its MediaBox.
    const PageExpect want[] = {
        {3, 2, 180, 90, 10, 10, 600, 780}, {4, 2, 180, 180, 0, 0, 595, 842}, {5, 2, 180, 90, 0, 0, 595, 842},
        {6, 2, 180, 180, -0.5, 0, 1.25, 2}, {8, 7, 180, 180, 1, 2, 3, 4},    {13, 10, 270, 270, 0, 0, 595, 842},
        {11, 9, 270, 0, 0, 0, 595, 842},
    };
    ASSERT_EQ(l.doc.pages.count, 7);
    for (int i = 0; i < 7; i++) {
        const page_info &p = l.doc.pages.items[i];
        const PageExpect &w = want[i];
        EXPECT_EQ(p.obj, w.obj) << i;
        EXPECT_EQ(p.parent, w.parent) << i;
        EXPECT_EQ(p.inh_rotate, w.inh_rotate) << i;
        EXPECT_EQ(p.rotate, w.rotate) << i;
        EXPECT_EQ(p.x0, w.x0) << i;
        EXPECT_EQ(p.y0, w.y0) << i;
        EXPECT_EQ(p.x1, w.x1) << i;
        EXPECT_EQ(p.y1, w.y1) << i;
    }
    // page_box gives the default box and 0 when the page has none.
    const obj_entry *e4 = obj_find(&l.doc.objs, 4);
    // The array starts at -1 so the test can see that page_box wrote the default width and height.
    double b[4] = {-1, -1, -1, -1};
    EXPECT_EQ(page_box(l.doc.data, l.doc.size, e4, nullptr, 0, &b[0], &b[1], &b[2], &b[3]), 0);
    EXPECT_EQ(b[2], 595);
    EXPECT_EQ(b[3], 842);
}

TEST(ReaderPageTree, TreeShapesAndFailures)
{
    // A tree that reaches no page through its kids reports this message. An empty root /Kids
    // instead reports that the document has no pages.
    const std::string broken =
        "could not resolve the page tree (obj 2 is not a /Pages or /Page object, or tree is broken)";
    struct {
        const char *name;
        std::vector<std::pair<int, std::string>> objs;
        std::string error;  // empty: loads
        // The page objects expected in order; used only when error is empty.
        std::vector<int32_t> pages;
    } cases[] = {
        {"inline dictionary in the root's /Kids",
         {{1, k_catalog}, {2, "<</Type/Pages/Kids[3 0 R << /Type /Page >>]>>"}, {3, "<</Type/Page>>"}},
         "page tree uses inline page dictionaries in /Kids \xE2\x80\x94 pages must be indirect objects",
         {}},
        {"inline dictionary one level down",
         {{1, k_catalog}, {2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, "<</Type/Pages/Kids[<</Type/Page>>]>>"}},
         broken,
         {}},
        {"a node listing its own parent",
         {{1, k_catalog}, {2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, "<</Type/Pages/Kids[4 0 R 2 0 R]>>"},
          {4, "<</Type/Page>>"}},
         "",
         {4}},
        {"a node listing itself", {{1, k_catalog}, {2, "<</Type/Pages/Kids[2 0 R]>>"}}, broken, {}},
        {"missing kid", {{1, k_catalog}, {2, "<</Type/Pages/Kids[3 0 R 9 0 R]>>"}, {3, "<</Type/Page>>"}}, "", {3}},
        {"kid of another type", {{1, k_catalog}, {2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, "<</Type/Font>>"}}, broken, {}},
        {"empty /Kids", {{1, k_catalog}, {2, "<</Type/Pages/Kids[]/Count 0>>"}}, "document has no pages", {}},
        {"empty child node is accepted",
         {{1, k_catalog}, {2, "<</Type/Pages/Kids[3 0 R 4 0 R]>>"}, {3, "<</Type/Pages/Kids[]>>"}, {4, "<</Type/Page>>"}},
         "",
         {4}},
        {"the catalog's /Pages names a page", {{1, k_catalog}, {2, "<</Type/Page>>"}}, "", {2}},
        {"a page listed twice is loaded once",
         {{1, k_catalog}, {2, "<</Type/Pages/Kids[3 0 R 3 0 R]>>"}, {3, "<</Type/Page>>"}},
         "",
         {3}},
        {"a shared /Pages node is entered once",
         {{1, k_catalog}, {2, "<</Type/Pages/Kids[3 0 R 3 0 R]>>"}, {3, "<</Type/Pages/Kids[4 0 R]>>"},
          {4, "<</Type/Page>>"}},
         "",
         {4}},
        // Damaged trees keep every page they still reach, once and in order.
        {"missing, foreign and repeated kids are passed over",
         {{1, k_catalog}, {2, "<</Type/Pages/Kids[3 0 R 9 0 R 1 0 R 4 0 R 3 0 R 5 0 R]/Count 9>>"},
          {3, "<</Type/Page>>"}, {4, "<</Type/Pages/Kids[6 0 R 2 0 R 4 0 R 7 0 R]/Count 1>>"},
          {5, "<</Type/Page>>"}, {6, "<</Type/Page>>"}, {7, "<</Type/Page>>"}},
         "",
         {3, 6, 7, 5}},
        {"kids that are not references",
         {{1, k_catalog}, {2, "<</Type/Pages/Kids[3 0 R null (9 0 R) /X 4 0 R true]/Count 1>>"},
          {3, "<</Type/Page>>"}, {4, "<</Type/Page>>"}, {9, "<</Type/Page>>"}},
         "",
         {3, 4}},
        {"a loop below the root",
         {{1, k_catalog}, {2, "<</Type/Pages/Kids[3 0 R 5 0 R]>>"}, {3, "<</Type/Pages/Kids[4 0 R]>>"},
          {4, "<</Type/Pages/Kids[3 0 R 6 0 R]>>"}, {5, "<</Type/Page>>"}, {6, "<</Type/Page>>"}},
         "",
         {6, 5}},
        {"every kid missing",
         {{1, k_catalog}, {2, "<</Type/Pages/Kids[7 0 R 8 0 R]/Count 2>>"}},
         broken,
         {}},
        {"catalog without /Pages: the page objects are listed", {{1, "<</Type/Catalog>>"}, {2, "<</Type/Page>>"}},
         "", {2}},
    };
    // Each case builds a document from its objects. It checks either the page list in order, or a
    // failed load with the exact message.
    for (auto &c : cases) {
        Loaded l(make_pdf(c.objs));
        if (c.error.empty()) {
            ASSERT_EQ(l.ok, 1) << c.name << ": " << l.err;
            ASSERT_EQ(l.doc.pages.count, int32_t(c.pages.size())) << c.name;
            for (size_t i = 0; i < c.pages.size(); i++) EXPECT_EQ(l.doc.pages.items[i].obj, c.pages[i]) << c.name;
        } else {
            EXPECT_EQ(l.ok, 0) << c.name;
            EXPECT_EQ(l.err, c.error) << c.name;
        }
    }
    // A root that is itself a page yields one page without a parent.
    Loaded l(make_pdf({{1, "<</Type/Page/Rotate 90>>"}}));
    ASSERT_EQ(l.ok, 1) << l.err;
    ASSERT_EQ(l.doc.pages.count, 1);
    EXPECT_EQ(l.doc.pages.items[0].parent, -1);
    EXPECT_EQ(l.doc.pages.items[0].rotate, 90);
}

TEST(ReaderPageTree, WalkResultsAndMissingVisitedSet)
{
    // resolve_pages returns the total page count, not only this subtree's,
    // and stops a reference loop even without a visited set.
    std::string text = make_pdf({{1, "<</Type/Pages/Kids[2 0 R]>>"}, {2, "<</Type/Page>>"},
                                 {3, "<</Type/Pages/Kids[4 0 R]>>"}, {4, "<</Type/Pages/Kids[3 0 R]>>"}});
    Exact d(text);
    objvec objs{};
    // The two scan passes fill objs so resolve_pages can look up objects 1 to 4.
    scan_pass1(d.p, d.len, &objs);
    scan_pass2(d.p, d.len, &objs, 1);
    pagevec pages{};
    uint8_t visited[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(resolve_pages(d.p, d.len, &objs, 1, 4, &pages, visited, 0), 1);
    // Starting directly at page 2 with -90 inherited stores 270 as inh_rotate. A page given as the
    // start of the walk gets parent -1.
    EXPECT_EQ(resolve_pages(d.p, d.len, &objs, 2, 4, &pages, visited, -90), 1);
    EXPECT_EQ(pages.count, 2);
    EXPECT_EQ(pages.items[1].inh_rotate, 270);
    EXPECT_EQ(pages.items[1].parent, -1);
    EXPECT_EQ(resolve_pages(d.p, d.len, &objs, 1, 4, &pages, visited, 0), -1);  // already visited
    EXPECT_EQ(resolve_pages(d.p, d.len, &objs, 3, -1, &pages, nullptr, 0), -1);  // loop, no visited set
    // Object 9 is not in the table, so the walk fails at once.
    EXPECT_EQ(resolve_pages(d.p, d.len, &objs, 9, 4, &pages, visited, 0), -1);
    // The page and object arrays are released with free, as the caller owns them.
    free(pages.items);
    free(objs.items);
}

TEST(ReaderPageTree, VeryDeepTree)
{
    // A chain of 100,000 nested /Pages nodes with one page at the bottom.
    const int depth = 100000;
    std::vector<std::pair<int, std::string>> objs;
    // Objects 2 to 100001 form the chain, each listing the next. Object 100002 is the page, so its
    // parent is 100001.
    objs.reserve(depth + 2);
    objs.push_back({1, k_catalog});
    for (int i = 0; i < depth; i++)
        objs.push_back({2 + i, "<</Type/Pages/Kids[" + std::to_string(3 + i) + " 0 R]>>"});
    objs.push_back({2 + depth, "<</Type/Page>>"});
    std::string text = make_pdf(objs);
    {
        Loaded l(text);
        ASSERT_EQ(l.ok, 1) << l.err;
        ASSERT_EQ(l.doc.pages.count, 1);
        EXPECT_EQ(l.doc.pages.items[0].obj, 2 + depth);
        EXPECT_EQ(l.doc.pages.items[0].parent, 1 + depth);
    }
    // The same chain closed into a loop fails cleanly.
    size_t p = text.find("<</Type/Page>>");
    std::string loop = text;
    // The last node now points back to object 2, so the chain is a loop with no page in it.
    loop.replace(p, 14, "<</Type/Pages/Kids[2 0 R]>>");
    Loaded l(loop);
    EXPECT_EQ(l.ok, 0);
    EXPECT_NE(l.err.find("could not resolve the page tree"), std::string::npos) << l.err;
}

TEST(ReaderPageTree, MillionNodeDamage)
{
    // A million kids that all lead back into visited nodes: each is passed
    // over at once (time linear in the kids), leaving the single page.
    const int n = 1000000;
    std::string kids;
    // Every kid is a six-character reference, alternating "3 0 R " and "2 0 R ".
    kids.reserve(size_t(n) * 6);
    for (int i = 0; i < n; i++) kids += i % 2 ? "2 0 R " : "3 0 R ";
    {
        // Node 2 first enters node 3, which reaches page 4 and lists nodes 2, 3 and 4 again. The
        // million later kids in node 2 then all point at nodes already entered.
        Loaded l(make_pdf({{1, k_catalog},
                           {2, "<</Type/Pages/Kids[3 0 R " + kids + "]>>"},
                           {3, "<</Type/Pages/Kids[4 0 R 2 0 R 3 0 R 4 0 R]>>"},
                           {4, "<</Type/Page>>"}}));
        ASSERT_EQ(l.ok, 1) << l.err;
        ASSERT_EQ(l.doc.pages.count, 1);
        EXPECT_EQ(l.doc.pages.items[0].obj, 4);
    }
    // A million-deep chain of /Pages nodes closed into a loop, without a
    // page: a clear message, no deep recursion.
    std::vector<std::pair<int, std::string>> objs;
    objs.reserve(size_t(n) + 2);
    objs.push_back({1, k_catalog});
    // Node 2+i lists node 3+i, except the last node, which lists 2. This closes a million /Pages
    // nodes into one loop.
    for (int i = 0; i < n; i++)
        objs.push_back({2 + i, "<</Type/Pages/Kids[" + std::to_string(i + 1 < n ? 3 + i : 2) + " 0 R]>>"});
    Loaded l(make_pdf(objs));
    EXPECT_EQ(l.ok, 0);
    EXPECT_NE(l.err.find("could not resolve the page tree"), std::string::npos) << l.err;
}

}  // namespace
