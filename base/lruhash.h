/* LRU hash table: a chained table with a fixed bucket count whose items also
 * sit on one recency list, so that inserting a new key into a full table
 * first evicts the least recently used items. Bucket chains and the recency
 * list are circular and doubly linked through sentinels shaped like the
 * front of an item; the link operations are header inlines because the
 * thread-safe LRU links its own, larger items with them. */
#ifndef XP_BASE_LRUHASH_H
#define XP_BASE_LRUHASH_H

#include "base/array.h"
#include "base/common.h"
#include "base/hash.h"

XP_BEGIN_DECLS

/* Bucket heads and the list head are reached through item pointers, hence
 * XP_HASH_MAY_ALIAS on the item type. */
typedef struct XP_HASH_MAY_ALIAS xp_lruhashitem_t {
    struct xp_lruhashitem_t* h_prev; /* bucket chain (the bucket head at either end) */
    struct xp_lruhashitem_t* h_next;
    struct xp_lruhashitem_t* l_prev; /* recency list (the list head at either end) */
    struct xp_lruhashitem_t* l_next;
    int bucket;
    void* key; /* key and data are laid out as an xp_key_data_pair_t */
    void* data;
} xp_lruhashitem_t;

/* One bucket: the sentinel of its chain; an empty bucket points at itself. */
typedef struct xp_lruhash_buckethead_t {
    xp_lruhashitem_t* h_prev;
    xp_lruhashitem_t* h_next;
} xp_lruhash_buckethead_t;

/* The recency-list sentinel, shaped like the first five fields of an item. */
typedef struct xp_lruhash_listhead_t {
    xp_lruhashitem_t* unused1; /* in place of the bucket links: never used */
    xp_lruhashitem_t* unused2;
    xp_lruhashitem_t* l_prev; /* the most recently used item */
    xp_lruhashitem_t* l_next; /* the least recently used item */
    int bucket;               /* always -1 */
} xp_lruhash_listhead_t;

typedef struct xp_lruhash_t {
    xp_lruhash_buckethead_t* table; /* hashsize bucket heads */
    int itemcount;
    int capacity; /* the most items an insertion of a new key keeps */
    int hashsize;
    xp_lruhash_listhead_t lsthead;
    xp_hash_hashfn_t hasher; /* returns the bucket index; xp_rotate_hashf by default */
    xp_hash_comprfn_t compr; /* compr(looked-up key, stored key); strcmp by default */
    xp_hash_dupfn_t dupkey;  /* null stores the pointer itself */
    xp_hash_dupfn_t dupdata;
    xp_hash_freefn_t freekey; /* null frees nothing */
    xp_hash_freefn_t freedata;
} xp_lruhash_t;

/* Cursor over the items of one key (xplh_get_first / xplh_get_next). */
typedef struct xp_lruhash_keyenum_t {
    const void* key;        /* the key looked up */
    xp_lruhashitem_t* item; /* the next item to test */
    xp_lruhashitem_t* head; /* the bucket head where the walk ends */
} xp_lruhash_keyenum_t;

/* Enumerator over the recency list; cur is the current item. */
typedef struct xp_lruhashenum_t {
    xp_lruhash_t* lh;
    xp_lruhashitem_t* cur;
    xp_lruhashitem_t* head; /* &lh->lsthead */
} xp_lruhashenum_t;

/* ---- Internals shared with the thread-safe LRU -------------------------- */

static inline xp_lruhashitem_t* __xplh_bucket_head(xp_lruhash_t* self, int bucket)
{
    return (xp_lruhashitem_t*)(void*)&self->table[bucket];
}

static inline xp_lruhashitem_t* __xplh_list_head(xp_lruhash_t* self)
{
    return (xp_lruhashitem_t*)(void*)&self->lsthead;
}

/* First item of the bucket whose key compares equal, or null. A stored key
 * that is the searched pointer itself matches without a call to compr. */
static inline xp_lruhashitem_t* __xplh_find_item(xp_lruhash_t* self, int bucket, const void* key)
{
    xp_lruhashitem_t* head = __xplh_bucket_head(self, bucket);
    xp_lruhashitem_t* it;
    for (it = head->h_next; it != head; it = it->h_next)
        if (key == it->key || self->compr(key, it->key) == 0) return it;
    return NULL;
}

/* Sets item->bucket and links the item at the front of that chain. */
static inline void __xplh_add_item_to_bucket(xp_lruhash_t* self, xp_lruhashitem_t* item, int bucket)
{
    xp_lruhashitem_t* head = __xplh_bucket_head(self, bucket);
    item->bucket = bucket;
    item->h_prev = head;
    item->h_next = head->h_next;
    __XP_RELAXED_STORE(head->h_next->h_prev, item);
    __XP_RELAXED_STORE(head->h_next, item);
}

/* Links the item at the most recently used end of the list. */
static inline void __xplh_add_item_to_list(xp_lruhash_t* self, xp_lruhashitem_t* item)
{
    xp_lruhashitem_t* head = __xplh_list_head(self);
    item->l_next = head;
    item->l_prev = head->l_prev;
    head->l_prev->l_next = item;
    head->l_prev = item;
}

static inline void __xplh_unlink_from_list(xp_lruhashitem_t* item)
{
    item->l_prev->l_next = item->l_next;
    item->l_next->l_prev = item->l_prev;
}

static inline void __xplh_unlink_from_bucket(xp_lruhashitem_t* item)
{
    /* Either neighbour may be the bucket head. */
    __XP_RELAXED_STORE(item->h_prev->h_next, item->h_next);
    __XP_RELAXED_STORE(item->h_next->h_prev, item->h_prev);
}

/* Stores the (duplicated) key and data, then links the item into the bucket
 * and at the most recent end of the list. */
static inline void __xplh_insert_item(xp_lruhash_t* self, xp_lruhashitem_t* item, int bucket,
                                      const void* key, const void* data)
{
    item->key = self->dupkey ? self->dupkey(key) : (void*)key;
    item->data = self->dupdata ? self->dupdata(data) : (void*)data;
    __xplh_add_item_to_bucket(self, item, bucket);
    __xplh_add_item_to_list(self, item);
}

/* Frees the key and data (when the functions are set) and unlinks the item
 * from the list and its bucket; the item memory stays the caller's. */
static inline void __xplh_remove_item(xp_lruhash_t* self, xp_lruhashitem_t* item)
{
    if (self->freekey) self->freekey(item->key);
    if (self->freedata) self->freedata(item->data);
    __xplh_unlink_from_list(item);
    __xplh_unlink_from_bucket(item);
}

/* ---- The table ------------------------------------------------------------ */

/* Sets up an empty table of hashsize (>= 1) buckets keeping at most capacity
 * items when a new key is inserted. The capacity is stored as given (0
 * included). Null hasher and compr select xp_rotate_hashf and strcmp. Aborts
 * when memory runs out. */
XP_API void xp_init_lruhash(xp_lruhash_t* self, int capacity, int hashsize, xp_hash_hashfn_t hasher,
                            xp_hash_comprfn_t compr, xp_hash_dupfn_t dupkey, xp_hash_freefn_t freekey,
                            xp_hash_dupfn_t dupdata, xp_hash_freefn_t freedata);
/* A heap table initialised as by xp_init_lruhash; release it with
 * xp_destroy_lruhash. Aborts when memory runs out. */
XP_API xp_lruhash_t* xp_create_lruhash(int capacity, int hashsize, xp_hash_hashfn_t hasher,
                                       xp_hash_comprfn_t compr, xp_hash_dupfn_t dupkey,
                                       xp_hash_freefn_t freekey, xp_hash_dupfn_t dupdata,
                                       xp_hash_freefn_t freedata);
/* Clears the table and frees the bucket heads; the structure stays the
 * caller's. */
XP_API void xp_close_lruhash(xp_lruhash_t* self);
/* Closes the table and frees the structure. */
XP_API void xp_destroy_lruhash(xp_lruhash_t* self);
/* Removes every item (free functions applied); the table stays usable. */
XP_API void xplh_clear(xp_lruhash_t* self);
/* The same as xplh_clear. */
XP_API void xplh_reset(xp_lruhash_t* self);

static inline int xplh_count(const xp_lruhash_t* self) { return self->itemcount; }

/* Inserts an absent key, first evicting least recently used items while the
 * table holds capacity items or more; false (nothing changed, recency
 * included) when the key is present. The new key and data are duplicated
 * before anything is evicted, so they may belong to an item that goes. */
XP_API xp_bool xplh_put(xp_lruhash_t* self, const void* key, const void* data);
/* As xplh_put for an absent key; a present key's first item gets the new key
 * and data in place and keeps its place in the recency order. The new values
 * are duplicated before the old ones are freed; without a duplicate
 * function, passing the stored pointer itself keeps it. */
XP_API void xplh_update(xp_lruhash_t* self, const void* key, const void* data);
/* The replacing branch of xplh_update; false (nothing inserted) when the key
 * is absent. */
XP_API xp_bool xplh_replace(xp_lruhash_t* self, const void* key, const void* data);
/* Inserts without looking for the key and without evicting, so equal keys
 * accumulate (the newest first) and the count may pass the capacity. */
XP_API void xplh_add(xp_lruhash_t* self, const void* key, const void* data);
/* Find-or-insert without eviction. *created (when given) tells whether the
 * key was absent; a present item is returned untouched (recency included)
 * and data ignored. The pair is the item's own key and data fields, valid
 * while the item stays. */
XP_API xp_key_data_pair_t* xplh_new_pair(xp_lruhash_t* self, const void* key, const void* data,
                                         xp_bool* created);
/* The data of the pair xplh_new_pair returns. */
XP_API void* xplh_new(xp_lruhash_t* self, const void* key, const void* data, xp_bool* created);

/* Lookups. The get forms make each item they return the most recently used;
 * the peek forms leave the recency order alone. */

/* Pair of the key's first item (valid while the item stays), or null. */
XP_API xp_key_data_pair_t* xplh_get_pair(xp_lruhash_t* self, const void* key);
XP_API xp_key_data_pair_t* xplh_peek_pair(xp_lruhash_t* self, const void* key);
/* Data of the key's first item, or null (also for stored null data). */
XP_API void* xplh_get(xp_lruhash_t* self, const void* key);
XP_API void* xplh_peek(xp_lruhash_t* self, const void* key);
/* Number of items of the key; with ar, appends each one's data in chain
 * order (newest first) through xpar_add. */
XP_API int xplh_get_all(xp_lruhash_t* self, const void* key, xp_array_t* ar);
XP_API int xplh_peek_all(xp_lruhash_t* self, const void* key, xp_array_t* ar);
/* Stores the data of the key's first item through data and, with ctx, sets
 * the cursor behind it; false (nothing stored) when absent. */
XP_API xp_bool xplh_get_first(xp_lruhash_t* self, const void* key, xp_lruhash_keyenum_t* ctx,
                              void** data);
XP_API xp_bool xplh_peek_first(xp_lruhash_t* self, const void* key, xp_lruhash_keyenum_t* ctx,
                               void** data);
/* The next item of the cursor's key; false (cursor unchanged) when none. */
XP_API xp_bool xplh_get_next(xp_lruhash_t* self, xp_lruhash_keyenum_t* ctx, void** data);
XP_API xp_bool xplh_peek_next(xp_lruhash_t* self, xp_lruhash_keyenum_t* ctx, void** data);
/* Whether the key is present; recency untouched. */
XP_API xp_bool xplh_contains(xp_lruhash_t* self, const void* key);

/* Removes the key's first item; false when absent. */
XP_API xp_bool xplh_del(xp_lruhash_t* self, const void* key);
/* Removes every item of the key; returns how many. */
XP_API int xplh_del_all(xp_lruhash_t* self, const void* key);
/* Removes the least recently used item; nothing on an empty table. */
XP_API void xplh_remove_lru(xp_lruhash_t* self);
/* Evicts least recently used items until at most capacity remain (none for
 * a negative capacity) and returns how many went. The stored capacity does
 * not change: later insertions still evict against it. */
XP_API int xplh_set_capacity(xp_lruhash_t* self, int capacity);

/* Visits the buckets max(start, 0) .. min(end, hashsize) - 1, each chain
 * from the front, stopping at the first visit that returns false; returns
 * the number of visits that returned true. Recency untouched. */
XP_API int xplh_enumerate_ex(xp_lruhash_t* self, xp_hash_viewfn_t visit, void* param, int start,
                             int end);
XP_API int xplh_enumerate(xp_lruhash_t* self, xp_hash_viewfn_t visit, void* param);
/* Mean and variance of the items' depths in their chains (1 for the front);
 * both 0 for an empty table. */
XP_API void xplh_statistic(xp_lruhash_t* self, double* mean, double* variance);
/* Relinks every item at the front of bucket hasher(key, hashsize); the
 * recency order does not change. */
XP_API void xplh_rehash(xp_lruhash_t* self);

/* Enumerator over the recency list, starting on the list head. It never
 * changes the recency order. */
XP_API void xp_init_lruhashenum(xp_lruhashenum_t* self, xp_lruhash_t* lh);
/* A heap enumerator; release it with xp_destroy_lruhashenum. Aborts when
 * memory runs out. */
XP_API xp_lruhashenum_t* xp_create_lruhashenum(xp_lruhash_t* lh);
/* Nothing to release. */
XP_API void xp_close_lruhashenum(xp_lruhashenum_t* self);
XP_API void xp_destroy_lruhashenum(xp_lruhashenum_t* self);
/* Steps towards the most recent item (the first step gives the least
 * recently used one); false when back on the list head. */
XP_API xp_bool xplhe_next(xp_lruhashenum_t* self);
/* Steps towards the least recent item (the first step gives the most
 * recently used one); false when back on the list head. */
XP_API xp_bool xplhe_prev(xp_lruhashenum_t* self);
/* Removes the current item, steps to the next more recent one and tells
 * whether that is an item; false without removing anything when there is
 * no current item. */
XP_API xp_bool xplhe_del(xp_lruhashenum_t* self);

XP_END_DECLS

#ifdef __cplusplus
static_assert(offsetof(xp_lruhash_listhead_t, l_prev) == offsetof(xp_lruhashitem_t, l_prev) &&
                  offsetof(xp_lruhash_listhead_t, l_next) == offsetof(xp_lruhashitem_t, l_next) &&
                  offsetof(xp_lruhash_listhead_t, bucket) == offsetof(xp_lruhashitem_t, bucket),
              "the list head must be shaped like the front of an item");
static_assert(offsetof(xp_lruhash_buckethead_t, h_next) == offsetof(xp_lruhashitem_t, h_next),
              "a bucket head must be shaped like the front of an item");
static_assert(offsetof(xp_lruhashitem_t, data) - offsetof(xp_lruhashitem_t, key) ==
                  offsetof(xp_key_data_pair_t, data),
              "an item's key and data fields must read as a pair");
#endif

#endif
