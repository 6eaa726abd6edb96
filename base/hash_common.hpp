// Internal: what the library's hash tables share. The default string compare
// and the key test every chained and LRU lookup makes, and the bucket walk of
// the chained and record tables' enumerators (both keep an array of singly
// linked chain heads and an enumerator of the same shape: table, bucket,
// item, item before it, bucket limit; only the item type and how an item's
// key and data are let go differ).
#pragma once

#include "base/common.h"
#include "base/hash.h"
#include "base/util.h"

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

}  // namespace xp_hash_common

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
    else ht->table[e->idx] = it->next;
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
