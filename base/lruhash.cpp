// LRU hash table: one allocation per item, which sits both in its bucket's
// chain and on the recency list. New keys are duplicated before anything is
// evicted for them, so a key or data taken from an item about to go stays
// readable.
#include "base/lruhash.h"

#include <cstdlib>
#include <cstring>

#include "base/hash_common.hpp"
#include "base/util.h"

using xp_hash_common::same_key;

namespace {

// PUT, UPDATE and REPLACE choose what __xplh_put does with a present or absent key; GET and PEEK
// choose whether a lookup template moves a found item in the recency order.
enum __XPLH_OPS { __XPLH_PUT = 0, __XPLH_UPDATE = 1, __XPLH_REPLACE = 2, __XPLH_GET = 3, __XPLH_PEEK = 4 };

inline int bucket_of(const xp_lruhash_t* self, const void* key)
{
    // The default hash is called inline: it is this file's own copy.
    if (self->hasher == xp_rotate_hashf)
        return static_cast<int>(xp_rotate_hashf(key, static_cast<unsigned>(self->hashsize)));
    // The result is used directly as a bucket index, so a custom hasher must return a value from 0
    // to hashsize - 1.
    return static_cast<int>(self->hasher(key, static_cast<unsigned>(self->hashsize)));
}

// __xplh_find_item with the default compare's shortcut.
inline xp_lruhashitem_t* find(xp_lruhash_t* self, int bucket, const void* key)
{
    xp_hash_comprfn_t compr = self->compr;
    xp_lruhashitem_t* head = __xplh_bucket_head(self, bucket);
    for (xp_lruhashitem_t* it = head->h_next; it != head; it = it->h_next)
        if (same_key(compr, key, it->key)) return it;
    return nullptr;
}

// The cast needs the item's key and data fields laid out like xp_key_data_pair_t from key onward;
// the pair points into the item and goes when the item is released.
inline xp_key_data_pair_t* pair_of(xp_lruhashitem_t* it)
{
    return reinterpret_cast<xp_key_data_pair_t*>(&it->key);
}

// With a null dup function the caller's own pointer is stored, so the caller keeps it alive as
// long as an item holds it.
inline void* stored(xp_hash_dupfn_t dup, const void* p) { return dup ? dup(p) : const_cast<void*>(p); }

inline bool list_empty(xp_lruhash_t* self)
{
    xp_lruhashitem_t* head = __xplh_list_head(self);
    return head->l_next == head;
}

// itemcount counts the item as soon as its memory is taken, before it is linked anywhere.
xp_lruhashitem_t* __xplh_alloc_item(xp_lruhash_t* self)
{
    auto* it = static_cast<xp_lruhashitem_t*>(std::malloc(sizeof(xp_lruhashitem_t)));
    if (!it) XP_OUT_OF_MEMORY();
    self->itemcount++;
    return it;
}

inline void __xplh_free_item(xp_lruhash_t* self, xp_lruhashitem_t* it)
{
    std::free(it);
    self->itemcount--;
}

// The item is unlinked from the recency list and relinked by the same call that places new items,
// away from the head's l_next end that eviction takes from.
inline void __mark_recently_used(xp_lruhash_t* self, xp_lruhashitem_t* it)
{
    __xplh_unlink_from_list(it);
    __xplh_add_item_to_list(self, it);
}

inline void release(xp_lruhash_t* self, xp_lruhashitem_t* it)
{
    __xplh_remove_item(self, it);
    __xplh_free_item(self, it);
}

// Only the stored key and data change: the item keeps its bucket and its place in the recency
// order, so an update does not count as a use.
inline void replace_in_place(xp_lruhash_t* self, xp_lruhashitem_t* it, const void* key, const void* data)
{
    xp_hash_common::replace_pair(&it->key, &it->data, key, data, self->dupkey, self->freekey, self->dupdata,
                                 self->freedata);
}

// PUT refuses a present key and REPLACE an absent one; UPDATE accepts both. A present key is
// changed in place and never causes an eviction.
xp_bool __xplh_put(xp_lruhash_t* self, const void* key, const void* data, __XPLH_OPS op)
{
    int b = bucket_of(self, key);
    xp_lruhashitem_t* it = find(self, b, key);
    if (it) {
        if (op == __XPLH_PUT) return xp_false;
        replace_in_place(self, it, key, data);
        return xp_true;
    }
    if (op == __XPLH_REPLACE) return xp_false;
    void* nk = stored(self->dupkey, key);
    // The loop that follows releases items from the l_next end while itemcount is at or above
    // capacity: capacity 3 with 3 items releases one and the new item brings the count back to 3;
    // a capacity of 0 or less empties the list and the new item is still added.
    void* nd = stored(self->dupdata, data);
    while (self->itemcount >= self->capacity && !list_empty(self)) release(self, __xplh_list_head(self)->l_next);
    it = __xplh_alloc_item(self);
    it->key = nk;
    it->data = nd;
    __xplh_add_item_to_bucket(self, it, b);
    __xplh_add_item_to_list(self, it);
    return xp_true;
}

template <__XPLH_OPS Op>
xp_lruhashitem_t* lookup(xp_lruhash_t* self, const void* key)
{
    xp_lruhashitem_t* it = find(self, bucket_of(self, key), key);
    if (Op == __XPLH_GET && it) __mark_recently_used(self, it);
    return it;
}

template <__XPLH_OPS Op>
int lookup_all(xp_lruhash_t* self, const void* key, xp_array_t* ar)
{
    // Every match in the bucket counts, in chain order; ar may be null to count without
    // collecting, and data is appended to ar in that same order.
    xp_lruhashitem_t* head = __xplh_bucket_head(self, bucket_of(self, key));
    int n = 0;
    for (xp_lruhashitem_t* it = head->h_next; it != head; it = it->h_next) {
        if (same_key(self->compr, key, it->key)) {
            n++;
            if (Op == __XPLH_GET) __mark_recently_used(self, it);
            if (ar) xpar_add(ar, it->data);
        }
    }
    return n;
}

template <__XPLH_OPS Op>
xp_bool lookup_first(xp_lruhash_t* self, const void* key, xp_lruhash_keyenum_t* ctx, void** data)
{
    int b = bucket_of(self, key);
    xp_lruhashitem_t* it = find(self, b, key);
    if (!it) return xp_false;
    if (Op == __XPLH_GET) __mark_recently_used(self, it);
    *data = it->data;
    // ctx keeps the caller's key pointer, not a copy, so the key must stay valid until the last
    // lookup_next; ctx->item is the item after the match, so removing that item before the next
    // call leaves ctx pointing at freed memory.
    if (ctx) {
        ctx->key = key;
        ctx->item = it->h_next;
        ctx->head = __xplh_bucket_head(self, b);
    }
    return xp_true;
}

template <__XPLH_OPS Op>
xp_bool lookup_next(xp_lruhash_t* self, xp_lruhash_keyenum_t* ctx, void** data)
{
    // Resumes where lookup_first or the previous call stopped; when no match remains ctx->item is
    // left as it was, so further calls keep returning false.
    for (xp_lruhashitem_t* it = ctx->item; it != ctx->head; it = it->h_next) {
        if (same_key(self->compr, ctx->key, it->key)) {
            if (Op == __XPLH_GET) __mark_recently_used(self, it);
            *data = it->data;
            ctx->item = it->h_next;
            return xp_true;
        }
    }
    return xp_false;
}

void init_heads(xp_lruhash_t* self)
{
    for (int b = 0; b < self->hashsize; b++) {
        xp_lruhashitem_t* head = __xplh_bucket_head(self, b);
        __XP_RELAXED_STORE(head->h_prev, head);
        __XP_RELAXED_STORE(head->h_next, head);
    }
}

}  // namespace

void xp_init_lruhash(xp_lruhash_t* self, int capacity, int hashsize, xp_hash_hashfn_t hasher,
                     xp_hash_comprfn_t compr, xp_hash_dupfn_t dupkey, xp_hash_freefn_t freekey,
                     xp_hash_dupfn_t dupdata, xp_hash_freefn_t freedata)
{
    self->table = static_cast<xp_lruhash_buckethead_t*>(
        std::malloc(XP_ALLOC_BYTES(hashsize, sizeof(xp_lruhash_buckethead_t))));
    if (!self->table) XP_OUT_OF_MEMORY();
    self->itemcount = 0;
    self->capacity = capacity;
    self->hashsize = hashsize;
    init_heads(self);
    self->lsthead.unused1 = nullptr;
    self->lsthead.unused2 = nullptr;
    // The recency list's sentinel starts linked to itself; its bucket is -1, which no bucket index
    // from 0 to hashsize - 1 equals.
    xp_lruhashitem_t* head = __xplh_list_head(self);
    head->l_prev = head;
    head->l_next = head;
    head->bucket = -1;
    // Null hasher and compare fall back to the defaults, so both fields are set after init.
    self->hasher = hasher ? hasher : xp_rotate_hashf;
    self->compr = compr ? compr : __xp_str_compr;
    self->dupkey = dupkey;
    self->dupdata = dupdata;
    self->freekey = freekey;
    self->freedata = freedata;
}

xp_lruhash_t* xp_create_lruhash(int capacity, int hashsize, xp_hash_hashfn_t hasher, xp_hash_comprfn_t compr,
                                xp_hash_dupfn_t dupkey, xp_hash_freefn_t freekey, xp_hash_dupfn_t dupdata,
                                xp_hash_freefn_t freedata)
{
    auto* self = static_cast<xp_lruhash_t*>(std::malloc(sizeof(xp_lruhash_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_lruhash(self, capacity, hashsize, hasher, compr, dupkey, freekey, dupdata, freedata);
    return self;
}

void xp_close_lruhash(xp_lruhash_t* self)
{
    xplh_clear(self);
    std::free(self->table);
    self->table = nullptr;
}

void xp_destroy_lruhash(xp_lruhash_t* self)
{
    xp_close_lruhash(self);
    std::free(self);
}

void xplh_clear(xp_lruhash_t* self)
{
    // Walks the bucket chains, not the recency list, reading each successor before the item is
    // freed; the list sentinel is then reset by hand because the freed items were never unlinked
    // from it.
    if (self->itemcount == 0) return;
    for (int b = 0; b < self->hashsize; b++) {
        xp_lruhashitem_t* head = __xplh_bucket_head(self, b);
        for (xp_lruhashitem_t* it = head->h_next; it != head;) {
            xp_lruhashitem_t* next = it->h_next;
            if (self->freekey) self->freekey(it->key);
            if (self->freedata) self->freedata(it->data);
            std::free(it);
            it = next;
        }
        __XP_RELAXED_STORE(head->h_prev, head);
        __XP_RELAXED_STORE(head->h_next, head);
    }
    xp_lruhashitem_t* head = __xplh_list_head(self);
    head->l_prev = head;
    head->l_next = head;
    self->itemcount = 0;
}

void xplh_reset(xp_lruhash_t* self) { xplh_clear(self); }

xp_bool xplh_put(xp_lruhash_t* self, const void* key, const void* data)
{
    return __xplh_put(self, key, data, __XPLH_PUT);
}

void xplh_update(xp_lruhash_t* self, const void* key, const void* data) { __xplh_put(self, key, data, __XPLH_UPDATE); }

xp_bool xplh_replace(xp_lruhash_t* self, const void* key, const void* data)
{
    return __xplh_put(self, key, data, __XPLH_REPLACE);
}

// No lookup is made, so a key already present gains another item; such duplicates are what the
// _all and first/next calls walk.
void xplh_add(xp_lruhash_t* self, const void* key, const void* data)
{
    __xplh_insert_item(self, __xplh_alloc_item(self), bucket_of(self, key), key, data);
}

// An existing item is returned as it is, with data ignored; created, when not null, tells which
// case happened.
xp_key_data_pair_t* xplh_new_pair(xp_lruhash_t* self, const void* key, const void* data, xp_bool* created)
{
    int b = bucket_of(self, key);
    xp_lruhashitem_t* it = find(self, b, key);
    if (created) *created = it ? xp_false : xp_true;
    if (!it) {
        it = __xplh_alloc_item(self);
        __xplh_insert_item(self, it, b, key, data);
    }
    return pair_of(it);
}

void* xplh_new(xp_lruhash_t* self, const void* key, const void* data, xp_bool* created)
{
    return const_cast<void*>(xplh_new_pair(self, key, data, created)->data);
}

xp_key_data_pair_t* xplh_get_pair(xp_lruhash_t* self, const void* key)
{
    xp_lruhashitem_t* it = lookup<__XPLH_GET>(self, key);
    return it ? pair_of(it) : nullptr;
}

xp_key_data_pair_t* xplh_peek_pair(xp_lruhash_t* self, const void* key)
{
    xp_lruhashitem_t* it = lookup<__XPLH_PEEK>(self, key);
    return it ? pair_of(it) : nullptr;
}

void* xplh_get(xp_lruhash_t* self, const void* key)
{
    xp_lruhashitem_t* it = lookup<__XPLH_GET>(self, key);
    return it ? it->data : nullptr;
}

void* xplh_peek(xp_lruhash_t* self, const void* key)
{
    xp_lruhashitem_t* it = lookup<__XPLH_PEEK>(self, key);
    return it ? it->data : nullptr;
}

int xplh_get_all(xp_lruhash_t* self, const void* key, xp_array_t* ar)
{
    return lookup_all<__XPLH_GET>(self, key, ar);
}

int xplh_peek_all(xp_lruhash_t* self, const void* key, xp_array_t* ar)
{
    return lookup_all<__XPLH_PEEK>(self, key, ar);
}

xp_bool xplh_get_first(xp_lruhash_t* self, const void* key, xp_lruhash_keyenum_t* ctx, void** data)
{
    return lookup_first<__XPLH_GET>(self, key, ctx, data);
}

xp_bool xplh_peek_first(xp_lruhash_t* self, const void* key, xp_lruhash_keyenum_t* ctx, void** data)
{
    return lookup_first<__XPLH_PEEK>(self, key, ctx, data);
}

xp_bool xplh_get_next(xp_lruhash_t* self, xp_lruhash_keyenum_t* ctx, void** data)
{
    return lookup_next<__XPLH_GET>(self, ctx, data);
}

xp_bool xplh_peek_next(xp_lruhash_t* self, xp_lruhash_keyenum_t* ctx, void** data)
{
    return lookup_next<__XPLH_PEEK>(self, ctx, data);
}

xp_bool xplh_contains(xp_lruhash_t* self, const void* key)
{
    return lookup<__XPLH_PEEK>(self, key) ? xp_true : xp_false;
}

xp_bool xplh_del(xp_lruhash_t* self, const void* key)
{
    // Only the first match from the bucket's front is released; further items with an equal key
    // stay.
    xp_lruhashitem_t* it = lookup<__XPLH_PEEK>(self, key);
    if (!it) return xp_false;
    release(self, it);
    return xp_true;
}

int xplh_del_all(xp_lruhash_t* self, const void* key)
{
    // Matches are unlinked first and released after the walk: the key may be
    // one of their own stored keys, which must stay readable for the
    // comparisons that follow.
    xp_lruhashitem_t* head = __xplh_bucket_head(self, bucket_of(self, key));
    xp_lruhashitem_t* doomed = nullptr;
    xp_lruhashitem_t** tail = &doomed;
    int n = 0;
    for (xp_lruhashitem_t* it = head->h_next; it != head;) {
        xp_lruhashitem_t* next = it->h_next;
        if (same_key(self->compr, key, it->key)) {
            __xplh_unlink_from_list(it);
            __xplh_unlink_from_bucket(it);
            *tail = it;
            // The unlinked items' h_next fields are reused to chain them in bucket order; tail
            // always points at the field the next match is stored in.
            tail = &it->h_next;
            n++;
        }
        it = next;
    }
    *tail = nullptr;
    while (doomed) {
        xp_lruhashitem_t* next = doomed->h_next;
        if (self->freekey) self->freekey(doomed->key);
        if (self->freedata) self->freedata(doomed->data);
        __xplh_free_item(self, doomed);
        doomed = next;
    }
    return n;
}

void xplh_remove_lru(xp_lruhash_t* self)
{
    // The item at the head's l_next end goes; on an empty table nothing happens.
    if (!list_empty(self)) release(self, __xplh_list_head(self)->l_next);
}

int xplh_set_capacity(xp_lruhash_t* self, int capacity)
{
    int n = 0;
    // Releases from the l_next end while itemcount exceeds the argument and returns how many went:
    // 10 items and an argument of 7 release 3.
    while (self->itemcount > capacity && !list_empty(self)) {
        release(self, __xplh_list_head(self)->l_next);
        n++;
    }
    return n;
}

int xplh_enumerate_ex(xp_lruhash_t* self, xp_hash_viewfn_t visit, void* param, int start, int end)
{
    int n = 0;
    // The range is clamped to the table: start -5 and end 100 with hashsize 16 visit buckets 0 to
    // 15.
    int last = xp_min2(end, self->hashsize);
    for (int b = xp_max2(start, 0); b < last; b++) {
        xp_lruhashitem_t* head = __xplh_bucket_head(self, b);
        for (xp_lruhashitem_t* it = head->h_next; it != head;) {
            // next is read before visit so that the visited item may be removed during the call; a
            // false from visit stops the walk and that item is not counted.
            xp_lruhashitem_t* next = it->h_next;
            if (!visit(param, pair_of(it))) return n;
            n++;
            it = next;
        }
    }
    return n;
}

int xplh_enumerate(xp_lruhash_t* self, xp_hash_viewfn_t visit, void* param)
{
    return xplh_enumerate_ex(self, visit, param, 0, self->hashsize);
}

void xplh_statistic(xp_lruhash_t* self, double* mean, double* variance)
{
    if (self->itemcount == 0) {
        *mean = 0.0;
        *variance = 0.0;
        return;
    }
    // Each item adds its position in its chain, 1 for the first, which is how many comparisons
    // find makes to reach it: one bucket of 3 items, 3 in all, gives sum 6, squares 14, mean 2 and
    // variance 14/3 - 4 = 2/3.
    double sum = 0.0, sumsq = 0.0;
    for (int b = 0; b < self->hashsize; b++) {
        xp_lruhashitem_t* head = __xplh_bucket_head(self, b);
        unsigned j = 0;
        for (xp_lruhashitem_t* it = head->h_next; it != head; it = it->h_next) {
            j++;
            sum += j;
            sumsq += j * j;
        }
    }
    double n = self->itemcount;
    *mean = sum / n;
    *variance = sumsq / n - *mean * *mean;
}

void xplh_rehash(xp_lruhash_t* self)
{
    // Every item is collected before any head is reset, since resetting the heads cuts the chains;
    // each is then placed by bucket_of with the current hasher and hashsize, and the recency list
    // is left alone.
    int n = self->itemcount;
    if (n == 0) return;
    auto* all = static_cast<xp_lruhashitem_t**>(std::malloc(XP_ALLOC_BYTES(n, sizeof(xp_lruhashitem_t*))));
    if (!all) XP_OUT_OF_MEMORY();
    int k = 0;
    for (int b = 0; b < self->hashsize; b++) {
        xp_lruhashitem_t* head = __xplh_bucket_head(self, b);
        for (xp_lruhashitem_t* it = head->h_next; it != head; it = it->h_next) all[k++] = it;
    }
    init_heads(self);
    for (int i = 0; i < k; i++) __xplh_add_item_to_bucket(self, all[i], bucket_of(self, all[i]->key));
    std::free(all);
}

// The enumerator starts on the recency list's sentinel, so the first xplhe_next gives the item at
// the l_next end, the next to be evicted, and the first xplhe_prev the other end.
void xp_init_lruhashenum(xp_lruhashenum_t* self, xp_lruhash_t* lh)
{
    self->lh = lh;
    self->head = __xplh_list_head(lh);
    self->cur = self->head;
}

xp_lruhashenum_t* xp_create_lruhashenum(xp_lruhash_t* lh)
{
    auto* self = static_cast<xp_lruhashenum_t*>(std::malloc(sizeof(xp_lruhashenum_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_lruhashenum(self, lh);
    return self;
}

void xp_close_lruhashenum(xp_lruhashenum_t*) {}

void xp_destroy_lruhashenum(xp_lruhashenum_t* self) { std::free(self); }

xp_bool xplhe_next(xp_lruhashenum_t* self)
{
    self->cur = self->cur->l_next;
    return self->cur != self->head ? xp_true : xp_false;
}

xp_bool xplhe_prev(xp_lruhashenum_t* self)
{
    self->cur = self->cur->l_prev;
    return self->cur != self->head ? xp_true : xp_false;
}

xp_bool xplhe_del(xp_lruhashenum_t* self)
{
    // cur moves to the following item before release frees this one, so repeated calls remove
    // items in l_next order.
    xp_lruhashitem_t* it = self->cur;
    if (it == self->head) return xp_false;  // no current item: the head is not removable
    self->cur = it->l_next;
    release(self->lh, it);
    return self->cur != self->head ? xp_true : xp_false;
}
