// Internal: what the library's hash tables share. The default string compare
// and the key test every chained and LRU lookup makes, and the bucket walk of
// the chained and record tables' enumerators (both keep an array of singly
// linked chain heads and an enumerator of the same shape: table, bucket,
// item, item before it, bucket limit; only the item type and how an item's
// key and data are let go differ), and the chained table's bucket-level
// operations, which the lock-striped table runs on its own buckets.
#pragma once

#include "base/common.h"
#include "base/hash.h"
#include "base/util.h"

#include <cstdlib>
#include <cstring>

// The default compare of the chained and LRU tables: strcmp called with its
// own argument types (calling strcmp through this pointer type would be
// undefined). One definition, so a table's pfnCompr can be tested for it.
int __xp_str_compr(const void* key, const void* stored);

namespace xp_hash_common {

// Whether a stored key equals the searched one. The very same pointer is
// equal without a call (lookups with the stored pointers themselves, as
// pointer-keyed tables do, cost no compare at all), and the default compare
// looks at the first bytes before it calls strcmp.
inline bool same_key(xp_hash_comprfn_t compr, const void* key, const void* stored)
{
    if (key == stored) return true;
    if (compr == __xp_str_compr) {
        const char* a = static_cast<const char*>(key);
        const char* b = static_cast<const char*>(stored);
        return a[0] == b[0] && std::strcmp(a, b) == 0;
    }
    return compr(key, stored) == 0;
}

// Gives a stored key and data new values in place. Both new values exist
// before the old ones are freed, so key and data may be the item's own
// pointers. Without a duplicate function the stored pointer is the caller's
// handed-over one: freeing it while storing it again would leave a dangling
// pointer, so an unchanged pointer is kept as it is.
inline void replace_pair(void** skey, void** sdata, const void* key, const void* data, xp_hash_dupfn_t dupkey,
                         xp_hash_freefn_t freekey, xp_hash_dupfn_t dupdata, xp_hash_freefn_t freedata)
{
    void* nk = dupkey ? dupkey(key) : const_cast<void*>(key);
    void* nd = dupdata ? dupdata(data) : const_cast<void*>(data);
    if (freekey && (dupkey || nk != *skey)) freekey(*skey);
    if (freedata && (dupdata || nd != *sdata)) freedata(*sdata);
    *skey = nk;
    *sdata = nd;
}

}  // namespace xp_hash_common

// The chained table's bucket-level operations, shared with the lock-striped
// table. That one keeps its item count under its own mutex, so the helpers
// that create or release an item leave the counting to the caller's functor.
namespace xp_chained {

enum __OPERATION { __OPERATION_PUT = 0, __OPERATION_UPDATE = 1, __OPERATION_REPLACE = 2 };

inline xp_key_data_pair_t* pair_of(xp_hashitem_t* it)
{
    return reinterpret_cast<xp_key_data_pair_t*>(&it->key);
}

inline unsigned bucket_of(const xp_hashtable_t* self, const void* key)
{
    // The default hash is called inline: it is the caller's own copy.
    if (self->pfnHash == xp_rotate_hashf) return xp_rotate_hashf(key, static_cast<unsigned>(self->hashsize));
    return self->pfnHash(key, static_cast<unsigned>(self->hashsize));
}

inline void* stored(xp_hash_dupfn_t dup, const void* p) { return dup ? dup(p) : const_cast<void*>(p); }

inline xp_hashitem_t* find_in(const xp_hashtable_t* self, unsigned hk, const void* key)
{
    // The kind of compare is tested once, outside the walk.
    xp_hash_comprfn_t compr = self->pfnCompr;
    xp_hashitem_t* it = self->table[hk];
    if (compr == __xp_str_compr) {
        for (; it; it = it->next)
            if (xp_hash_common::same_key(__xp_str_compr, key, it->key)) return it;
    } else {
        for (; it; it = it->next)
            if (xp_hash_common::same_key(compr, key, it->key)) return it;
    }
    return nullptr;
}

// Allocates an item, counts it (count_up), links it at the head of bucket hk,
// then stores the (duplicated) key and data.
// Counts a freshly allocated item (count_up), links it at the head of bucket
// hk, then stores the (duplicated) key and data.
template <class CountUp>
void link_new(xp_hashtable_t* self, xp_hashitem_t* it, unsigned hk, const void* key, const void* data,
              CountUp count_up)
{
    count_up();
    it->next = self->table[hk];
    __XP_RELAXED_STORE(self->table[hk], it);
    it->key = stored(self->pfnDupKey, key);
    it->data = stored(self->pfnDupData, data);
}

template <class CountUp>
xp_hashitem_t* insert_new(xp_hashtable_t* self, unsigned hk, const void* key, const void* data, CountUp count_up)
{
    auto* it = static_cast<xp_hashitem_t*>(std::malloc(sizeof(xp_hashitem_t)));
    if (!it) XP_OUT_OF_MEMORY();
    link_new(self, it, hk, key, data, count_up);
    return it;
}

inline void replace_in_place(xp_hashtable_t* self, xp_hashitem_t* it, const void* key, const void* data)
{
    xp_hash_common::replace_pair(&it->key, &it->data, key, data, self->pfnDupKey, self->pfnFreeKey,
                                 self->pfnDupData, self->pfnFreeData);
}

template <class CountUp>
xp_bool common_insert(xp_hashtable_t* self, unsigned hk, const void* key, const void* data, __OPERATION op,
                      CountUp count_up)
{
    xp_hashitem_t* it = find_in(self, hk, key);
    if (!it) {
        if (op == __OPERATION_REPLACE) return xp_false;
        insert_new(self, hk, key, data, count_up);
        return xp_true;
    }
    if (op == __OPERATION_PUT) return xp_false;
    replace_in_place(self, it, key, data);
    return xp_true;
}

// Removes the first item of the key from bucket hk and hands it to release
// (which lets its key and data go, frees it and counts it).
template <class Release>
xp_bool del_first(xp_hashtable_t* self, unsigned hk, const void* key, Release release)
{
    for (xp_hashitem_t** link = &self->table[hk]; *link; link = &(*link)->next) {
        xp_hashitem_t* it = *link;
        if (xp_hash_common::same_key(self->pfnCompr, key, it->key)) {
            __XP_RELAXED_STORE(*link, it->next);
            release(it);
            return xp_true;
        }
    }
    return xp_false;
}

template <class Release>
int del_all(xp_hashtable_t* self, unsigned hk, const void* key, Release release)
{
    // Matches are unlinked first and released after the walk: the key may be
    // one of their own stored keys, which must stay readable for the
    // comparisons that follow.
    xp_hashitem_t* doomed = nullptr;
    xp_hashitem_t** tail = &doomed;
    int n = 0;
    xp_hashitem_t** link = &self->table[hk];
    while (xp_hashitem_t* it = *link) {
        if (xp_hash_common::same_key(self->pfnCompr, key, it->key)) {
            __XP_RELAXED_STORE(*link, it->next);
            *tail = it;
            tail = &it->next;
            n++;
        } else {
            link = &it->next;
        }
    }
    *tail = nullptr;
    while (doomed) {
        xp_hashitem_t* next = doomed->next;
        release(doomed);
        doomed = next;
    }
    return n;
}

inline int get_all(xp_hashtable_t* self, unsigned hk, const void* key, xp_array_t* rv)
{
    int n = 0;
    for (xp_hashitem_t* it = self->table[hk]; it; it = it->next) {
        if (xp_hash_common::same_key(self->pfnCompr, key, it->key)) {
            n++;
            if (rv) xpar_add(rv, it->data);
        }
    }
    return n;
}

inline xp_bool get_first(xp_hashtable_t* self, unsigned hk, const void* key, xp_hashkeyenum_t* ctx, void** data)
{
    xp_hashitem_t* it = find_in(self, hk, key);
    if (!it) return xp_false;
    *data = it->data;
    if (ctx) {
        ctx->key = key;
        ctx->item = it->next;
    }
    return xp_true;
}

}  // namespace xp_chained

namespace xp_chain {

template <class Table>
inline int next_bucket(const Table* t, int from, int end)
{
    for (int b = from + 1; b < end; b++)
        if (t->table[b]) return b;
    return -1;
}

// Buckets [start, end), clipped to the table.
template <class Enum, class Table>
inline void init(Enum* e, Table* ht, int start, int end)
{
    e->ht = ht;
    // max(start - 1, -1) without forming start - 1 for the smallest int.
    e->idx = start > 0 ? start - 1 : -1;
    e->phi = nullptr;
    e->prev_phi = nullptr;
    e->end = xp_min2(end, ht->hashsize);
}

template <class Enum>
inline xp_bool next(Enum* e)
{
    if (e->phi && e->phi->next) {
        e->prev_phi = e->phi;
        e->phi = e->phi->next;
        return xp_true;
    }
    int b = next_bucket(e->ht, e->idx, e->end);
    if (b < 0) return xp_false;
    e->idx = b;
    e->phi = e->ht->table[b];
    e->prev_phi = nullptr;
    return xp_true;
}

// Unlinks the current item, moves on to the next one, then hands the item to
// release (which lets its key and data go and frees it). False when no item
// follows, or when there was no current item to remove.
template <class Enum, class Release>
inline xp_bool del(Enum* e, Release release)
{
    auto* it = e->phi;
    if (!it) return xp_false;
    auto* ht = e->ht;
    if (e->prev_phi) e->prev_phi->next = it->next;
    else __XP_RELAXED_STORE(ht->table[e->idx], it->next);
    e->phi = it->next;
    if (!e->phi) {
        int b = next_bucket(ht, e->idx, e->end);
        if (b >= 0) {
            e->idx = b;
            e->phi = ht->table[b];
            e->prev_phi = nullptr;
        }
    }
    release(ht, it);
    ht->itemcount--;
    return e->phi ? xp_true : xp_false;
}

}  // namespace xp_chain
