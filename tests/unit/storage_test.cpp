// Record storage: growth of the arrays, the byte buffer and document release.

#include "pdfcore.h"
#include "test_support.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

TEST(Storage, ArraysGrowAtTheirBoundaries)
{
    // A zeroed vector owns no storage, and a lookup on it finds nothing.
    objvec v{};
    obj_entry e{};
    EXPECT_EQ(obj_find(&v, 1), nullptr);
    // The first push allocates 128 slots, and the 129th push doubles the capacity to 256.
    for (int i = 1; i <= 129; i++) {
        e.num = i;
        ASSERT_EQ(objvec_push(&v, &e), 1);
        if (i == 1 || i == 128) {
            EXPECT_EQ(v.cap, 128);
        }
    }
    EXPECT_EQ(v.cap, 256);
    EXPECT_EQ(v.count, 129);
    e.num = 7;
    ASSERT_EQ(objvec_push(&v, &e), 1);
    // The duplicate 7 is appended at index 129, but the lookup returns index 6, the earlier entry.
    EXPECT_EQ(obj_find(&v, 7), &v.items[6]);  // the lower index wins
    EXPECT_EQ(obj_find(&v, 1000), nullptr);
    free(v.items);

    pagevec pv{};
    page_info p{};
    // The page vector's first allocation is also 128, so 65 pushes fit without growing.
    for (int i = 0; i < 65; i++) ASSERT_EQ(pagevec_push(&pv, &p), 1);
    EXPECT_EQ(pv.cap, 128);
    free(pv.items);

    arena a{};
    // The arena's capacity counts blocks: it starts at 4 and doubles to 8 on the fifth allocation.
    // Freeing the arena returns every field to zero.
    for (int i = 0; i < 4; i++) ASSERT_NE(arena_alloc(&a, 16), nullptr);
    EXPECT_EQ(a.cap, 4);
    ASSERT_NE(arena_alloc(&a, 16), nullptr);
    EXPECT_EQ(a.cap, 8);
    EXPECT_EQ(a.count, 5);
    arena_free(&a);
    EXPECT_EQ(a.blocks, nullptr);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.cap, 0);
}

TEST(Storage, PushThatCannotGrowIsReportedAndChangesNothing)
{
    // A table whose capacity cannot double within a signed 32-bit count.
    objvec v{};
    obj_entry dummy{};
    v.items = &dummy;
    // Doubling 0x40000000 gives 0x80000000, which is above INT32_MAX. The push must refuse before
    // touching storage, and the dummy pointer shows the items were neither moved nor freed.
    v.count = v.cap = 0x40000000;
    obj_entry e{};
    EXPECT_EQ(objvec_push(&v, &e), 0);
    EXPECT_EQ(v.items, &dummy);
    EXPECT_EQ(v.count, 0x40000000);
    EXPECT_EQ(v.cap, 0x40000000);

    pagevec pv{};
    page_info pd{};
    pv.items = &pd;
    pv.count = pv.cap = 0x40000000;
    EXPECT_EQ(pagevec_push(&pv, &pd), 0);
    EXPECT_EQ(pv.count, 0x40000000);
}

TEST(Storage, ByteBufferGrowthAndTerminator)
{
    byte_buf b{};
    // Even an empty append allocates the 1 MiB initial buffer and writes the terminating zero.
    ASSERT_EQ(buf_str(&b, ""), 1);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.cap, 1048576u);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.data[0], 0);
    buf_free(&b);

    // Exactly the initial capacity doubles it: the terminator needs one more.
    std::vector<unsigned char> block(1048576, 'x');
    // 1048575 bytes plus the terminator fill exactly 1048576. A full 1048576 bytes need 1048577,
    // so the capacity doubles to 2097152.
    ASSERT_EQ(buf_bytes(&b, block.data(), block.size() - 1), 1);
    EXPECT_EQ(b.cap, 1048576u);
    buf_free(&b);
    ASSERT_EQ(buf_bytes(&b, block.data(), block.size()), 1);
    EXPECT_EQ(b.cap, 2097152u);
    EXPECT_EQ(b.len, 1048576u);
    EXPECT_EQ(b.data[b.len], 0);

    buf_free(&b);
    EXPECT_EQ(b.data, nullptr);
    struct {
        int32_t v;
        const char *text;
    } ints[] = {{-5, "-5"}, {0, "0"}, {2147483647, "2147483647"}, {INT32_MIN, "-2147483648"}};
    for (auto &c : ints) {
        byte_buf t{};
        ASSERT_EQ(buf_int(&t, c.v), 1);
        EXPECT_STREQ(reinterpret_cast<char *>(t.data), c.text);
        buf_free(&t);
    }
}

TEST(Storage, ByteBufferRefusesImpossibleReservation)
{
    byte_buf b{};
    ASSERT_EQ(buf_str(&b, "abc"), 1);
    // A failed reservation leaves an empty, zeroed buffer rather than the old contents.
    EXPECT_EQ(buf_reserve(&b, SIZE_MAX), 0);
    EXPECT_EQ(b.data, nullptr);  // the buffer becomes empty
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.cap, 0u);
}

TEST(Storage, XrefGrowAndDocFree)
{
    xref_info x{};
    // New slots start with offset -1, generation 0 and not in use.
    ASSERT_EQ(xref_grow(&x, 10), 1);
    EXPECT_EQ(x.cap, 10);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(x.offsets[i], -1);
        EXPECT_EQ(x.gens[i], 0);
        EXPECT_EQ(x.in_use[i], 0);
    }
    x.offsets[3] = 99;
    int32_t *before = x.offsets;
    // Asking for less than the current capacity changes nothing, not even the pointer. Growing to
    // 12 keeps the old entries and initializes only the new ones.
    ASSERT_EQ(xref_grow(&x, 5), 1);
    EXPECT_EQ(x.offsets, before);
    EXPECT_EQ(x.cap, 10);
    ASSERT_EQ(xref_grow(&x, 12), 1);
    EXPECT_EQ(x.offsets[3], 99);
    EXPECT_EQ(x.offsets[11], -1);
    xref_free(&x);
    EXPECT_EQ(x.offsets, nullptr);

    pdf_doc zero{};
    pdf_doc d{};
    pdfcore_doc_free(&d);
    EXPECT_EQ(memcmp(&d, &zero, sizeof d), 0);

    d.data = static_cast<uint8_t *>(malloc(10));
    d.size = 10;
    // A nonzero scalar is set on purpose: doc_free must reset plain fields as well as owned memory
    // for the memcmp to pass, which also makes the second call act on an empty document.
    d.root_obj = -1;
    obj_entry e{};
    objvec_push(&d.objs, &e);
    arena_alloc(&d.objstm_mem, 100);
    page_info p{};
    pagevec_push(&d.pages, &p);
    xref_grow(&d.xref, 4);
    doc_free(&d);
    EXPECT_EQ(memcmp(&d, &zero, sizeof d), 0);
    doc_free(&d);  // twice is harmless
}

}  // namespace
