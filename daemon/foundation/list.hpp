// Chained hash table with a power-of-two bucket count and user hash and
// compare functions. Lookups move the element found to the front of its
// bucket; deleting through an iterator is deferred until it leaves the bucket.
// Keys and values belong to the caller; the table owns only its elements.
#pragma once

#include <cstdint>

struct hash_element
{
    void *value;
    const void *key; // null: flagged for deletion by an iterator
    uint32_t hash_value;
    hash_element *next;
};

struct hash_bucket
{
    hash_element *list;
};

struct hash
{
    int n_buckets;
    int n_elements; // including elements flagged for deletion
    int mask;
    uint32_t iv;
    uint32_t (*hash_function)(const void *key, uint32_t iv);
    bool (*compare_function)(const void *key1, const void *key2);
    hash_bucket *buckets;
};

struct hash_iterator
{
    struct hash *hash;
    int bucket_index;
    hash_bucket *bucket;
    hash_element *elem;
    hash_element *last;
    bool bucket_flagged;
    int bucket_index_begin;
    int bucket_index_end;
};

hash *hash_init(int n_buckets, uint32_t iv, uint32_t (*hash_function)(const void *key, uint32_t iv),
                bool (*compare_function)(const void *key1, const void *key2));
void hash_free(hash *hash);

hash_element *hash_lookup_fast(hash *hash, hash_bucket *bucket, const void *key, uint32_t hv);
bool hash_add(hash *hash, const void *key, void *value, bool replace);
bool hash_remove_fast(hash *hash, hash_bucket *bucket, const void *key, uint32_t hv);
void hash_remove_by_value(hash *hash, void *value);

inline uint32_t hash_value(const hash *hash, const void *key) { return hash->hash_function(key, hash->iv); }

inline hash_bucket *hash_bucket_of(hash *hash, uint32_t hv)
{
    return &hash->buckets[hv & static_cast<uint32_t>(hash->mask)];
}

inline void *hash_lookup(hash *hash, const void *key)
{
    const uint32_t hv = hash_value(hash, key);
    hash_element *he = hash_lookup_fast(hash, hash_bucket_of(hash, hv), key, hv);
    return he ? he->value : nullptr;
}

inline bool hash_remove(hash *hash, const void *key)
{
    const uint32_t hv = hash_value(hash, key);
    return hash_remove_fast(hash, hash_bucket_of(hash, hv), key, hv);
}

void hash_iterator_init(hash *hash, hash_iterator *hi);
void hash_iterator_init_range(hash *hash, hash_iterator *hi, int start_bucket, int end_bucket);
hash_element *hash_iterator_next(hash_iterator *hi);
void hash_iterator_delete_element(hash_iterator *hi);
void hash_iterator_free(hash_iterator *hi);

// Bob Jenkins' lookup2 hash (1996).
uint32_t hash_func(const uint8_t *k, uint32_t length, uint32_t initval);

uint32_t void_ptr_hash_function(const void *key, uint32_t iv);
bool void_ptr_compare_function(const void *key1, const void *key2);
