/*
 * Implements the chained hash table, its iterator and the byte hash that spreads keys over
 * buckets. The low bits of a key's hash pick the bucket, and the stored hash is compared before
 * the user's compare function runs. Deletion through an iterator only nulls the key; the element
 * is unlinked and freed when the iterator moves past the bucket or is freed itself, so an iterator
 * abandoned early must still be freed.
 */
#include "foundation/list.hpp"

#include <cstdlib>

#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/platform.hpp"

hash *hash_init(int n_buckets, uint32_t iv, uint32_t (*hash_function)(const void *key, uint32_t iv),
                bool (*compare_function)(const void *key1, const void *key2))
{
    ASSERT(n_buckets > 0);
    // The count is rounded up to a power of two so that a mask can replace a division: 100 becomes
    // 128 and the mask 127.
    const size_t n = adjust_power_of_2(static_cast<size_t>(n_buckets));
    ASSERT(n <= static_cast<size_t>(INT32_MAX));
    auto *h = static_cast<hash *>(calloc(1, sizeof(hash)));
    check_malloc_return(h);
    h->n_buckets = static_cast<int>(n);
    h->mask = h->n_buckets - 1;
    h->iv = iv;
    h->hash_function = hash_function;
    h->compare_function = compare_function;
    h->buckets = static_cast<hash_bucket *>(calloc(1, array_mult_safe(n, sizeof(hash_bucket), 0)));
    check_malloc_return(h->buckets);
    return h;
}

void hash_free(hash *hash)
{
    for (int i = 0; i < hash->n_buckets; ++i)
    {
        hash_element *he = hash->buckets[i].list;
        while (he)
        {
            // Read before the free, since the element holds the link to the rest of the chain.
            hash_element *next = he->next;
            free(he);
            he = next;
        }
    }
    free(hash->buckets);
    free(hash);
}

namespace {

// Elements flagged by an iterator are already gone for every other caller,
// and the user's compare function need not cope with a null key.
bool element_matches(const hash *hash, const hash_element *he, const void *key, uint32_t hv)
{
    return he->key && he->hash_value == hv && hash->compare_function(key, he->key);
}

} // namespace

// Both bucket and hv must come from this key. A hit beyond the head is moved to the front, so even
// a lookup changes the chain and moves elements under an iterator standing in that bucket.
hash_element *hash_lookup_fast(hash *hash, hash_bucket *bucket, const void *key, uint32_t hv)
{
    hash_element *prev = nullptr;
    for (hash_element *he = bucket->list; he; prev = he, he = he->next)
    {
        if (!element_matches(hash, he, key, hv))
            continue;
        if (prev)
        {
            prev->next = he->next;
            he->next = bucket->list;
            bucket->list = he;
        }
        return he;
    }
    return nullptr;
}

// Replacing swaps only the value and keeps the old key pointer, so that key must stay alive. A
// null key must not be added, since null marks a deleted element.
bool hash_add(hash *hash, const void *key, void *value, bool replace)
{
    const uint32_t hv = hash_value(hash, key);
    hash_bucket *bucket = hash_bucket_of(hash, hv);
    if (hash_element *he = hash_lookup_fast(hash, bucket, key, hv))
    {
        if (!replace)
            return false;
        he->value = value;
        return true;
    }
    auto *he = static_cast<hash_element *>(malloc(sizeof(hash_element)));
    check_malloc_return(he);
    *he = hash_element{value, key, hv, bucket->list};
    bucket->list = he;
    ++hash->n_elements;
    return true;
}

bool hash_remove_fast(hash *hash, hash_bucket *bucket, const void *key, uint32_t hv)
{
    for (hash_element **link = &bucket->list; *link; link = &(*link)->next)
    {
        hash_element *he = *link;
        if (!element_matches(hash, he, key, hv))
            continue;
        *link = he->next;
        free(he);
        --hash->n_elements;
        return true;
    }
    return false;
}

void hash_remove_by_value(hash *hash, void *value)
{
    hash_iterator hi;
    hash_iterator_init(hash, &hi);
    while (hash_element *he = hash_iterator_next(&hi))
    {
        if (he->value == value)
            hash_iterator_delete_element(&hi);
    }
    hash_iterator_free(&hi);
}

// ---- iteration

void hash_iterator_init_range(hash *hash, hash_iterator *hi, int start_bucket, int end_bucket)
{
    // The range is half open. The index starts one below it because hash_iterator_next increments
    // before it looks.
    if (end_bucket > hash->n_buckets)
        end_bucket = hash->n_buckets;
    ASSERT(start_bucket >= 0 && start_bucket <= end_bucket);
    *hi = hash_iterator{hash, start_bucket - 1, nullptr, nullptr, nullptr, false, start_bucket, end_bucket};
}

void hash_iterator_init(hash *hash, hash_iterator *hi) { hash_iterator_init_range(hash, hi, 0, hash->n_buckets); }

namespace {

void hash_remove_marked(hash *hash, hash_bucket *bucket)
{
    // After an unlink the link pointer stays where it is, so neighbouring flagged elements are
    // caught too.
    for (hash_element **link = &bucket->list; *link;)
    {
        hash_element *he = *link;
        if (he->key)
        {
            link = &he->next;
            continue;
        }
        *link = he->next;
        free(he);
        --hash->n_elements;
    }
}

void hash_iterator_leave_bucket(hash_iterator *hi)
{
    if (hi->bucket && hi->bucket_flagged)
        hash_remove_marked(hi->hash, hi->bucket);
    // Clearing both makes a second call do nothing and makes a late hash_iterator_delete_element
    // fail its assertion.
    hi->bucket = nullptr;
    hi->last = nullptr;
}

hash_element *hash_iterator_take(hash_iterator *hi, hash_element *he)
{
    hi->elem = he->next;
    hi->last = he;
    return he;
}

} // namespace

hash_element *hash_iterator_next(hash_iterator *hi)
{
    if (hi->elem)
        return hash_iterator_take(hi, hi->elem);
    hash_iterator_leave_bucket(hi);
    while (++hi->bucket_index < hi->bucket_index_end)
    {
        hash_bucket *b = &hi->hash->buckets[hi->bucket_index];
        if (b->list)
        {
            hi->bucket = b;
            hi->bucket_flagged = false;
            return hash_iterator_take(hi, b->list);
        }
    }
    // Stay at the end, so further calls keep returning null.
    hi->bucket_index = hi->bucket_index_end;
    return nullptr;
}

void hash_iterator_delete_element(hash_iterator *hi)
{
    ASSERT(hi->last);
    hi->last->key = nullptr;
    hi->bucket_flagged = true;
}

void hash_iterator_free(hash_iterator *hi) { hash_iterator_leave_bucket(hi); }

// ---- hash functions

namespace {

// Each step can be undone, so two different sets of three words never mix to the same three words.
inline void lookup2_mix(uint32_t &a, uint32_t &b, uint32_t &c)
{
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
}

// The n bytes at k as a little-endian word, n <= 4.
inline uint32_t le_word(const uint8_t *k, uint32_t n)
{
    uint32_t w = 0;
    for (uint32_t i = 0; i < n; ++i)
        w |= static_cast<uint32_t>(k[i]) << (8 * i);
    return w;
}

} // namespace

// Takes 12 bytes per round, then adds the length and mixes in the 0 to 11 left over. For 23 bytes
// one round runs and 11 remain: 4 go to a, 4 to b and 3 to the upper bytes of c. The last mix runs
// even with an empty tail, so the length still counts.
uint32_t hash_func(const uint8_t *k, uint32_t length, uint32_t initval)
{
    uint32_t a = 0x9e3779b9;
    uint32_t b = 0x9e3779b9;
    uint32_t c = initval;
    uint32_t len = length;
    for (; len >= 12; k += 12, len -= 12)
    {
        a += le_word(k, 4);
        b += le_word(k + 4, 4);
        c += le_word(k + 8, 4);
        lookup2_mix(a, b, c);
    }
    c += length;
    // The lowest byte of c holds the length, so the tail's c bytes start one up.
    a += le_word(k, len < 4 ? len : 4);
    if (len > 4)
        b += le_word(k + 4, len < 8 ? len - 4 : 4);
    if (len > 8)
        c += le_word(k + 8, len - 8) << 8;
    lookup2_mix(a, b, c);
    return c;
}

// Hashes the whole pointer value: 4 bytes on the 32-bit target, all 8 here.
uint32_t void_ptr_hash_function(const void *key, uint32_t iv)
{
    return hash_func(reinterpret_cast<const uint8_t *>(&key), sizeof(key), iv);
}

// Identity, not content: equal strings at different addresses are different keys.
bool void_ptr_compare_function(const void *key1, const void *key2) { return key1 == key2; }
