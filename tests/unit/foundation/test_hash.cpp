// The chained hash table: sizing, add and replace, move-to-front, removal,
// deferred deletion under an iterator, ranges, and the lookup2 function.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "child_run.hpp"
#include "foundation/error.hpp"
#include "foundation/list.hpp"

namespace {

// Keys are small non-zero integers passed as pointers (a null key marks a
// deleted element); the hash puts them into the bucket of their value, so
// tests choose buckets and order.
uint32_t identity_hash(const void *key, uint32_t) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)); }

// The pointer only carries the number. Keys are compared by pointer value, so nothing is
// dereferenced or owned.
const void *k(uintptr_t n) { return reinterpret_cast<const void *>(n); }

// hash_lookup returns null for a missing key, so the tests store non-zero values to keep the two
// apart.
void *v(uintptr_t n) { return reinterpret_cast<void *>(n); }

// Owns one hash for the length of a test. A key's bucket is its value masked with the bucket count
// less one, so with 4 buckets the keys 1, 5, 9 and 13 all fall into bucket 1.
struct table
{
    hash *h;
    explicit table(int n) : h(hash_init(n, 0, identity_hash, void_ptr_compare_function)) {}
    ~table() { hash_free(h); }
    // Walks the chain itself, because hash_lookup would move the element it finds to the front and
    // so change the order being checked.
    std::vector<uintptr_t> bucket_keys(int i) const
    {
        std::vector<uintptr_t> keys;
        for (hash_element *he = h->buckets[i].list; he; he = he->next)
            keys.push_back(reinterpret_cast<uintptr_t>(he->key));
        return keys;
    }
};

using keys = std::vector<uintptr_t>;

// A power of two lets mask, the count less one, pick the bucket: 100 becomes 128 with mask 127,
// and 1 stays 1 with mask 0. A count of zero ends the process, so it is tried in a child.
TEST(Hash, BucketCountIsRaisedToAPowerOfTwo)
{
    struct row
    {
        int asked, buckets;
    } rows[] = {{1, 1}, {2, 2}, {3, 4}, {100, 128}, {128, 128}, {1000, 1024}};
    for (const row &r : rows)
    {
        table t(r.asked);
        EXPECT_EQ(t.h->n_buckets, r.buckets) << r.asked;
        EXPECT_EQ(t.h->mask, r.buckets - 1) << r.asked;
        EXPECT_EQ(t.h->n_elements, 0);
    }
    child_result res = run_in_child([] {
        error_reset();
        set_suppress_timestamps(true);
        hash_init(0, 0, identity_hash, void_ptr_compare_function);
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out.rfind("Assertion failed at list.cpp:", 0), 0u) << res.out;
}

// Keys 3 and 11 share bucket 3 of 8, since 11 & 7 is 3, so a lookup has to compare keys and not
// just find a filled bucket. A new element goes to the front, which puts 11 before 3.
TEST(Hash, AddReplaceLookupRemove)
{
    table t(8);
    EXPECT_TRUE(hash_add(t.h, k(3), v(30), false));
    EXPECT_FALSE(hash_add(t.h, k(3), v(31), false)) << "present, no replace";
    EXPECT_EQ(hash_lookup(t.h, k(3)), v(30));
    EXPECT_TRUE(hash_add(t.h, k(3), v(32), true));
    EXPECT_EQ(hash_lookup(t.h, k(3)), v(32));
    EXPECT_EQ(t.h->n_elements, 1) << "a replace adds no element";
    EXPECT_EQ(hash_lookup(t.h, k(11)), nullptr) << "same bucket, other key";

    EXPECT_TRUE(hash_add(t.h, k(11), v(110), false));
    EXPECT_EQ(t.bucket_keys(3), (keys{11, 3}));
    EXPECT_TRUE(hash_remove(t.h, k(3)));
    EXPECT_FALSE(hash_remove(t.h, k(3)));
    EXPECT_EQ(t.bucket_keys(3), (keys{11}));
    EXPECT_EQ(t.h->n_elements, 1);
}

// Adding at the front leaves 13, 9, 5, 1. Finding 5 takes it out of the middle and puts it first,
// and finding 1 does the same from the tail. A successful lookup thus writes to the chain and is
// not a read-only call.
TEST(Hash, LookupMovesToFrontKeepingTheOthersInOrder)
{
    table t(4);
    for (uintptr_t key : {1, 5, 9, 13})
        hash_add(t.h, k(key), v(key), false);
    EXPECT_EQ(t.bucket_keys(1), (keys{13, 9, 5, 1}));
    EXPECT_EQ(hash_lookup(t.h, k(5)), v(5));
    EXPECT_EQ(t.bucket_keys(1), (keys{5, 13, 9, 1}));
    EXPECT_EQ(hash_lookup(t.h, k(5)), v(5));
    EXPECT_EQ(t.bucket_keys(1), (keys{5, 13, 9, 1})) << "already first";
    EXPECT_EQ(hash_lookup(t.h, k(1)), v(1));
    EXPECT_EQ(t.bucket_keys(1), (keys{1, 5, 13, 9}));
}

// Twenty keys in 4 buckets make chains of five, so every chain is emptied completely while it is
// being walked. Deletion clears only the key: the element must stay linked so that the iterator
// can step on from it.
TEST(Hash, DeletingEverythingDuringOneIteration)
{
    table t(4);
    std::map<uintptr_t, int> seen;
    for (uintptr_t key = 1; key <= 20; ++key)
        hash_add(t.h, k(key), v(key), false);
    hash_iterator hi;
    hash_iterator_init(t.h, &hi);
    while (hash_element *he = hash_iterator_next(&hi))
    {
        ++seen[reinterpret_cast<uintptr_t>(he->value)];
        hash_iterator_delete_element(&hi);
        EXPECT_EQ(he->key, nullptr) << "flagged, still in its bucket";
    }
    EXPECT_EQ(hash_iterator_next(&hi), nullptr) << "stays at the end";
    hash_iterator_free(&hi);
    EXPECT_EQ(seen.size(), 20u);
    for (const auto &[key, count] : seen)
        EXPECT_EQ(count, 1) << key;
    EXPECT_EQ(t.h->n_elements, 0);
    for (int i = 0; i < t.h->n_buckets; ++i)
        EXPECT_EQ(t.h->buckets[i].list, nullptr);
}

// Bucket 0 holds 6, 4, 2 and bucket 1 holds 3, 1. Flagging 6 and 2 leaves n_elements at 5 until
// the step into bucket 1 unlinks both, which gives 3. During a walk the count can therefore
// include flagged elements.
TEST(Hash, FlaggedElementsLeaveWithTheirBucket)
{
    table t(2);
    for (uintptr_t key : {2, 4, 6, 1, 3})
        hash_add(t.h, k(key), v(key), false);
    hash_iterator hi;
    hash_iterator_init(t.h, &hi);
    hash_element *first = hash_iterator_next(&hi);
    ASSERT_EQ(first->value, v(6));
    hash_iterator_delete_element(&hi);
    EXPECT_EQ(t.h->n_elements, 5) << "deferred while the bucket is walked";
    // The lookup finds nothing and so moves nothing, which leaves the chain intact for the
    // iterator standing in it.
    EXPECT_EQ(hash_lookup(t.h, k(6)), nullptr) << "a flagged element is not found";
    EXPECT_EQ(hash_iterator_next(&hi)->value, v(4));
    EXPECT_EQ(hash_iterator_next(&hi)->value, v(2));
    hash_iterator_delete_element(&hi);
    EXPECT_EQ(hash_iterator_next(&hi)->value, v(3)) << "moved on to bucket 1";
    EXPECT_EQ(t.h->n_elements, 3);
    EXPECT_EQ(t.bucket_keys(0), (keys{4}));
    // The iterator is given up in the middle of bucket 1, where nothing is flagged, so both
    // elements must stay.
    hash_iterator_free(&hi);
    EXPECT_EQ(t.bucket_keys(1), (keys{3, 1}));
}

// One call must take out every match, not just the first: the four odd keys all hold 7. Keys 1 and
// 5 share a bucket, as do 3 and 7, so two chains are emptied completely and the other two are left
// whole.
TEST(Hash, RemoveByValue)
{
    table t(4);
    for (uintptr_t key = 1; key <= 8; ++key)
        hash_add(t.h, k(key), v(key % 2 ? 7 : 8), false);
    hash_remove_by_value(t.h, v(7));
    EXPECT_EQ(t.h->n_elements, 4);
    for (uintptr_t key = 1; key <= 8; ++key)
        EXPECT_EQ(hash_lookup(t.h, k(key)), key % 2 ? nullptr : v(8)) << key;
}

// The range counts buckets, not elements, and leaves out its end: 1 to 3 visits buckets 1 and 2.
// Within a bucket the newest element comes first, so bucket 1 gives 5 before 1. Iterating does not
// reorder, so all rows can share one table.
TEST(Hash, IterationRanges)
{
    table t(4);
    for (uintptr_t key = 1; key <= 8; ++key)
        hash_add(t.h, k(key), v(key), false);
    struct row
    {
        int begin, end;
        keys values;
    } rows[] = {
        {0, 4, {8, 4, 5, 1, 6, 2, 7, 3}},
        {1, 3, {5, 1, 6, 2}},
        {2, 2, {}},
        {3, 100, {7, 3}}, // the end is clamped to the bucket count
    };
    for (const row &r : rows)
    {
        keys got;
        hash_iterator hi;
        hash_iterator_init_range(t.h, &hi, r.begin, r.end);
        while (hash_element *he = hash_iterator_next(&hi))
            got.push_back(reinterpret_cast<uintptr_t>(he->value));
        hash_iterator_free(&hi);
        EXPECT_EQ(got, r.values) << r.begin << ".." << r.end;
    }
    child_result res = run_in_child([&] {
        hash_iterator hi;
        hash_iterator_init_range(t.h, &hi, 3, 2);
    });
    EXPECT_EQ(res.exit_status, 1) << "begin after end";
}

// Vectors computed from the published definition of lookup2 (Bob Jenkins,
// 1996) with an independent implementation, covering every tail length
// class and more than one 12-byte block.
TEST(Hash, Lookup2Vectors)
{
    // Every byte differs, so one read from the wrong place changes the input. Length 12 is one
    // full block without a tail, 23 is one block with the longest tail of 11, and 24 is two full
    // blocks.
    std::string counting;
    for (int i = 0; i < 24; ++i)
        counting.push_back(static_cast<char>(i));
    struct row
    {
        std::string data;
        uint32_t iv, expected;
    } rows[] = {
        {"", 0, 0xbd49d10d},
        {"", 1, 0x6ddfb8c9},
        {"a", 0, 0x29eec818},
        {"abc", 0, 0x251e4793},
        {"Four score and seven years ago", 0, 0x50f2424b},
        {"Four score and seven years ago", 1, 0x89deae7e},
        {counting.substr(0, 4), 0, 0x821cc2db},
        {counting.substr(0, 5), 0, 0x641b59c9},
        {counting.substr(0, 8), 0, 0xa491f494},
        {counting.substr(0, 9), 0, 0x9cac434c},
        {counting.substr(0, 12), 0, 0x99bdd9ef},
        {counting.substr(0, 23), 0x12345678, 0x66db9d7f},
        {counting, 0, 0x76783385},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        const row &r = rows[i];
        // The length is passed separately because the counting string begins with a zero byte.
        EXPECT_EQ(hash_func(reinterpret_cast<const uint8_t *>(r.data.data()), static_cast<uint32_t>(r.data.size()),
                            r.iv),
                  r.expected)
            << "row " << i;
    }
    // x only provides an address. The same pointer under two seeds has to hash differently.
    int x = 0;
    EXPECT_NE(void_ptr_hash_function(&x, 0), void_ptr_hash_function(&x, 1));
    EXPECT_TRUE(void_ptr_compare_function(&x, &x));
    EXPECT_FALSE(void_ptr_compare_function(&x, nullptr));
}

} // namespace
