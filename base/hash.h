/* Chained hash table of opaque key and data pointers, with a fixed bucket
 * count: callers choose the size (normally an XP_HASH_SIZE prime) and the
 * table never resizes by itself. The hash function returns the bucket index
 * itself, already reduced. Also home of the shared seed table and the rotate
 * hash that every string-keyed table of the library starts from. */
#ifndef XP_BASE_HASH_H
#define XP_BASE_HASH_H

#include <stdint.h>

#include "base/array.h"
#include "base/common.h"

XP_BEGIN_DECLS

/* ---- Shared seed table and rotate hash ---------------------------------- */

/* 256 fixed words indexed by an unsigned byte value. The values never change
 * between builds: every deliverable that hashes carries the same copy. */
XP_API extern const uint32_t xp_hash_randseed[256];

/* One step of the rotate hash: h rotated left by 4, XOR the byte
 * sign-extended to 32 bits (bytes 0x80-0xFF flip the upper 24 bits too). */
static inline uint32_t __xp_rotate_hash_step(uint32_t h, unsigned char b)
{
    return ((h << 4) | (h >> 28)) ^ (uint32_t)(int32_t)(signed char)b;
}

/* The default string hash of the chained and LRU tables: starts from the
 * seed of the first byte and folds in every byte of the NUL-terminated key.
 * Returns h mod hashsize, or the unreduced h when hashsize is 0. The key must
 * not be null. */
static inline unsigned int xp_rotate_hashf(const void* key, unsigned int hashsize)
{
    const unsigned char* p = (const unsigned char*)key;
    uint32_t h = xp_hash_randseed[*p];
    /* Two bytes per round: the byte terms do not depend on h, so the chain
     * that does is one rotate and one XOR per pair instead of per byte. */
    while (p[0] != 0 && p[1] != 0) {
        uint32_t t = __xp_rotate_hash_step((uint32_t)(int32_t)(signed char)p[0], p[1]);
        h = ((h << 8) | (h >> 24)) ^ t;
        p += 2;
    }
    if (*p != 0)
        h = __xp_rotate_hash_step(h, *p);
    return hashsize != 0 ? h % hashsize : h;
}

/* ---- Prime table sizes --------------------------------------------------- */

/* For N = d * 10^k (d 1..9, k 1..7): the smallest prime above N. */
enum XP_HASH_SIZE {
    XP_HASH_SIZE_10 = 11,
    XP_HASH_SIZE_20 = 23,
    XP_HASH_SIZE_30 = 31,
    XP_HASH_SIZE_40 = 41,
    XP_HASH_SIZE_50 = 53,
    XP_HASH_SIZE_60 = 61,
    XP_HASH_SIZE_70 = 71,
    XP_HASH_SIZE_80 = 83,
    XP_HASH_SIZE_90 = 97,
    XP_HASH_SIZE_100 = 101,
    XP_HASH_SIZE_200 = 211,
    XP_HASH_SIZE_300 = 307,
    XP_HASH_SIZE_400 = 401,
    XP_HASH_SIZE_500 = 503,
    XP_HASH_SIZE_600 = 601,
    XP_HASH_SIZE_700 = 701,
    XP_HASH_SIZE_800 = 809,
    XP_HASH_SIZE_900 = 907,
    XP_HASH_SIZE_1000 = 1009,
    XP_HASH_SIZE_2000 = 2003,
    XP_HASH_SIZE_3000 = 3001,
    XP_HASH_SIZE_4000 = 4001,
    XP_HASH_SIZE_5000 = 5003,
    XP_HASH_SIZE_6000 = 6007,
    XP_HASH_SIZE_7000 = 7001,
    XP_HASH_SIZE_8000 = 8009,
    XP_HASH_SIZE_9000 = 9001,
    XP_HASH_SIZE_10000 = 10007,
    XP_HASH_SIZE_20000 = 20011,
    XP_HASH_SIZE_30000 = 30011,
    XP_HASH_SIZE_40000 = 40009,
    XP_HASH_SIZE_50000 = 50021,
    XP_HASH_SIZE_60000 = 60013,
    XP_HASH_SIZE_70000 = 70001,
    XP_HASH_SIZE_80000 = 80021,
    XP_HASH_SIZE_90000 = 90001,
    XP_HASH_SIZE_100000 = 100003,
    XP_HASH_SIZE_200000 = 200003,
    XP_HASH_SIZE_300000 = 300007,
    XP_HASH_SIZE_400000 = 400009,
    XP_HASH_SIZE_500000 = 500009,
    XP_HASH_SIZE_600000 = 600011,
    XP_HASH_SIZE_700000 = 700001,
    XP_HASH_SIZE_800000 = 800011,
    XP_HASH_SIZE_900000 = 900001,
    XP_HASH_SIZE_1000000 = 1000003,
    XP_HASH_SIZE_2000000 = 2000003,
    XP_HASH_SIZE_3000000 = 3000017,
    XP_HASH_SIZE_4000000 = 4000037,
    XP_HASH_SIZE_5000000 = 5000011,
    XP_HASH_SIZE_6000000 = 6000011,
    XP_HASH_SIZE_7000000 = 7000003,
    XP_HASH_SIZE_8000000 = 8000009,
    XP_HASH_SIZE_9000000 = 9000011,
    XP_HASH_SIZE_10000000 = 10000019,
    XP_HASH_SIZE_20000000 = 20000003,
    XP_HASH_SIZE_30000000 = 30000001,
    XP_HASH_SIZE_40000000 = 40000003,
    XP_HASH_SIZE_50000000 = 50000017,
    XP_HASH_SIZE_60000000 = 60000011,
    XP_HASH_SIZE_70000000 = 70000027,
    XP_HASH_SIZE_80000000 = 80000023,
    XP_HASH_SIZE_90000000 = 90000049
};

/* ---- Function types shared by the hash tables ---------------------------- */

/* Returns the bucket index itself, in [0, hashsize). */
typedef unsigned int (*xp_hash_hashfn_t)(const void* key, unsigned int hashsize);
/* 0 means equal; always called as compr(searched key, stored key). The
 * tables take a stored key that is the searched pointer itself as equal
 * without calling it, so it must hold every key equal to itself. */
typedef int (*xp_hash_comprfn_t)(const void* key, const void* stored);
/* Applied to a key or data when the table takes it; the result is stored. */
typedef void* (*xp_hash_dupfn_t)(const void* p);
/* Applied to a stored key or data when the table lets it go. */
typedef void (*xp_hash_freefn_t)(void* p);

/* Marks a struct type whose pointers may designate memory declared with
 * another type of the same leading layout (an item's key and data read as a
 * pair, a list sentinel read as an item), so that type-based alias analysis
 * does not reorder accesses across the two views. */
#if defined(__GNUC__)
#define XP_HASH_MAY_ALIAS __attribute__((__may_alias__))
#else
#define XP_HASH_MAY_ALIAS
#endif

/* Bucket heads are written under the writer's own bucket lock but read
 * without any lock by the thread-safe tables' emptiness tests, so every
 * store of a head (and of a link that may be one) is a relaxed atomic store,
 * and the unlocked tests are relaxed atomic loads. Ordinary reads under a
 * lock need nothing. */
#if defined(__GNUC__)
#define __XP_RELAXED_STORE(lvalue, value) __atomic_store_n(&(lvalue), (value), __ATOMIC_RELAXED)
#define __XP_RELAXED_LOAD(lvalue) __atomic_load_n(&(lvalue), __ATOMIC_RELAXED)
#else
#define __XP_RELAXED_STORE(lvalue, value) ((void)((lvalue) = (value)))
#define __XP_RELAXED_LOAD(lvalue) (lvalue)
#endif

/* A key and its data as the tables hand them out. The chained and LRU tables
 * hand out the address of the item's own key field. */
typedef struct XP_HASH_MAY_ALIAS xp_key_data_pair_t {
    const void* key;
    const void* data;
} xp_key_data_pair_t;

/* Visitor of the enumerate functions: false stops the walk. */
typedef xp_bool (*xp_hash_viewfn_t)(void* param, xp_key_data_pair_t* pair);

/* ---- The chained table --------------------------------------------------- */

typedef struct xp_hashitem_t {
    struct xp_hashitem_t* next;
    void* key; /* key and data are laid out as an xp_key_data_pair_t */
    void* data;
} xp_hashitem_t;

typedef struct xp_hashtable_t {
    xp_hashitem_t** table; /* hashsize chain heads; null is an empty bucket */
    int hashsize;
    int itemcount;
    xp_hash_dupfn_t pfnDupKey;   /* null stores the key pointer itself */
    xp_hash_freefn_t pfnFreeKey; /* null frees nothing */
    xp_hash_dupfn_t pfnDupData;
    xp_hash_freefn_t pfnFreeData;
    xp_hash_hashfn_t pfnHash;   /* xp_rotate_hashf when null at init */
    xp_hash_comprfn_t pfnCompr; /* strcmp when null at init */
} xp_hashtable_t;

/* Cursor over the items of one key (xpht_get_first / xpht_get_next). */
typedef struct xp_hashkeyenum_t {
    const void* key;     /* the caller's own key pointer, not a copy */
    xp_hashitem_t* item; /* next item to test */
} xp_hashkeyenum_t;

/* Enumerator over a range of buckets; it holds positions only. */
typedef struct xp_hashenum_t {
    xp_hashtable_t* ht;
    int idx;                 /* current bucket */
    xp_hashitem_t* phi;      /* current item */
    xp_hashitem_t* prev_phi; /* item before phi in its chain, null at the head */
    int end;                 /* bucket limit, exclusive */
} xp_hashenum_t;

/* Sets up an empty table of hashsize (>= 1) buckets. Null pfnHash and pfnCompr
 * select xp_rotate_hashf and strcmp (NUL-terminated, case-sensitive keys).
 * Aborts when memory runs out. */
XP_API void xp_init_hashtable(xp_hashtable_t* self, int hashsize, xp_hash_hashfn_t pfnHash,
                              xp_hash_comprfn_t pfnCompr, xp_hash_dupfn_t pfnDupKey,
                              xp_hash_freefn_t pfnFreeKey, xp_hash_dupfn_t pfnDupData,
                              xp_hash_freefn_t pfnFreeData);
/* A heap table initialised as by xp_init_hashtable; release it with
 * xp_destroy_hashtable. Aborts when memory runs out. */
XP_API xp_hashtable_t* xp_create_hashtable(int hashsize, xp_hash_hashfn_t pfnHash,
                                           xp_hash_comprfn_t pfnCompr, xp_hash_dupfn_t pfnDupKey,
                                           xp_hash_freefn_t pfnFreeKey, xp_hash_dupfn_t pfnDupData,
                                           xp_hash_freefn_t pfnFreeData);
/* Clears the table, then frees the bucket array; the structure stays the
 * caller's. */
XP_API void xp_close_hashtable(xp_hashtable_t* self);
/* Closes the table and frees the structure. */
XP_API void xp_destroy_hashtable(xp_hashtable_t* self);

/* Removes every item (free functions applied, key before data, bucket by
 * bucket); the table stays usable with its buckets and functions. */
XP_API void xpht_clear(xp_hashtable_t* self);
/* The same as xpht_clear. */
XP_API void xpht_reset(xp_hashtable_t* self);

static inline int xpht_count(const xp_hashtable_t* self) { return self->itemcount; }

/* Inserts unless the key is present; false (nothing changed, nothing
 * duplicated) when it is. */
XP_API xp_bool xpht_put(xp_hashtable_t* self, const void* key, const void* data);
/* Inserts, or gives the first item of the key the new key and data in place:
 * both are duplicated before the old ones are freed, so they may be the
 * item's own stored pointers. Without a duplicate function, passing the
 * stored pointer itself keeps it rather than freeing it. */
XP_API void xpht_update(xp_hashtable_t* self, const void* key, const void* data);
/* As the replacing branch of xpht_update; false (nothing inserted) when the
 * key is absent. */
XP_API xp_bool xpht_replace(xp_hashtable_t* self, const void* key, const void* data);
/* Find-or-insert. *created (when given) tells whether the key was absent; a
 * present item is left untouched and data ignored. The pair is the item's own
 * key and data fields: writes through it change the item, and it stays valid
 * until the item is removed. */
XP_API xp_key_data_pair_t* xpht_new_pair(xp_hashtable_t* self, const void* key, const void* data,
                                         xp_bool* created);
/* The data of the pair xpht_new_pair returns. */
XP_API void* xpht_new(xp_hashtable_t* self, const void* key, const void* data, xp_bool* created);
/* Removes the first item of the key; false when absent. */
XP_API xp_bool xpht_del(xp_hashtable_t* self, const void* key);
/* Data of the first item of the key, or null (also for stored null data). */
XP_API void* xpht_get(xp_hashtable_t* self, const void* key);
/* The first item's pair (valid until the item is removed), or null. */
XP_API xp_key_data_pair_t* xpht_get_pair(xp_hashtable_t* self, const void* key);
XP_API xp_bool xpht_contains(xp_hashtable_t* self, const void* key);
/* First item of bucket hk (< hashsize) whose key compares equal, or null. */
XP_API xp_hashitem_t* __xpht_find(xp_hashtable_t* self, int hk, const void* key);

/* Inserts without looking for the key: equal keys accumulate, the newest
 * first in its chain. */
XP_API void xpht_add(xp_hashtable_t* self, const void* key, const void* data);
/* Number of items of the key; with rv, appends each one's data (newest
 * first) through xpar_add, so rv's duplicate function applies. */
XP_API int xpht_get_all(xp_hashtable_t* self, const void* key, xp_array_t* rv);
/* Stores the data of the key's first item through data and, with ctx, sets
 * the cursor behind it. False when absent: *data and ctx are not touched.
 * The cursor stays valid while its items stay in the table. */
XP_API xp_bool xpht_get_first(xp_hashtable_t* self, const void* key, xp_hashkeyenum_t* ctx,
                              void** data);
/* The next item of the cursor's key; false (cursor unchanged) when none. */
XP_API xp_bool xpht_get_next(xp_hashtable_t* self, xp_hashkeyenum_t* ctx, void** data);
/* Removes every item of the key; returns how many. */
XP_API int xpht_del_all(xp_hashtable_t* self, const void* key);

/* Visits the buckets max(start, 0) .. min(end, hashsize) - 1 in order, each
 * chain from its head, stopping at the first visit that returns false.
 * Returns the number of visits that returned true. */
XP_API int xpht_enumerate_ex(xp_hashtable_t* self, xp_hash_viewfn_t pfnView, void* param,
                             int start, int end);
/* xpht_enumerate_ex over all buckets. */
XP_API int xpht_enumerate(xp_hashtable_t* self, xp_hash_viewfn_t pfnView, void* param);

/* Enumerator over all buckets, positioned before the first item. */
XP_API void xp_init_hashenum(xp_hashenum_t* self, xp_hashtable_t* ht);
/* Enumerator over buckets start .. end - 1 (clipped to the table). */
XP_API void xp_init_hashenum_ex(xp_hashenum_t* self, xp_hashtable_t* ht, int start, int end);
/* Heap enumerators; release with xp_destroy_hashenum. Abort when memory runs
 * out. */
XP_API xp_hashenum_t* xp_create_hashenum(xp_hashtable_t* ht);
XP_API xp_hashenum_t* xp_create_hashenum_ex(xp_hashtable_t* ht, int start, int end);
/* Nothing to release: an enumerator holds positions only. */
XP_API void xp_close_hashenum(xp_hashenum_t* self);
XP_API void xp_destroy_hashenum(xp_hashenum_t* self);
/* Steps to the next item; false at the end of the range (then it stays so). */
XP_API xp_bool xphe_next(xp_hashenum_t* self);
/* Removes the current item (free functions applied) and steps to the one
 * after it; false when none is left in the range. Other removals are not
 * allowed during an enumeration. */
XP_API xp_bool xphe_del(xp_hashenum_t* self);
/* Key and data of the current item, after a true xphe_next or xphe_del. */
static inline void* xphe_key(const xp_hashenum_t* self) { return self->phi->key; }
static inline void* xphe_data(const xp_hashenum_t* self) { return self->phi->data; }

/* Mean and variance of the items' depths in their chains (1 for a head);
 * both 0.0 for an empty table. */
XP_API void xpht_statistic(xp_hashtable_t* self, double* mean, double* variance);
/* Moves every item to bucket pfnHash(key, hashsize) again (after a change of
 * the hash function); with the same function each chain comes out reversed.
 * Nothing is duplicated or freed. */
XP_API void xpht_rehash(xp_hashtable_t* self);

XP_END_DECLS

#ifdef __cplusplus
/* Internal, for the library's operations that report running out of memory
 * instead of aborting: null, or false with nothing changed, when memory ran
 * out; otherwise as xp_create_hashtable and xpht_add. A duplicate function
 * is still called as by xpht_add. */
xp_hashtable_t* __xp_try_create_hashtable(int hashsize, xp_hash_hashfn_t pfnHash,
                                          xp_hash_comprfn_t pfnCompr, xp_hash_dupfn_t pfnDupKey,
                                          xp_hash_freefn_t pfnFreeKey, xp_hash_dupfn_t pfnDupData,
                                          xp_hash_freefn_t pfnFreeData);
bool __xpht_try_add(xp_hashtable_t* self, const void* key, const void* data);
/* As __xpht_try_add for a caller that made the copies itself (a duplicate
 * function can only abort): key and data are stored as they are, without
 * the duplicate functions, and the table's free functions release them
 * later. False when memory ran out: nothing changed, they stay the caller's. */
bool __xpht_try_add_copies(xp_hashtable_t* self, void* key, void* data);
/* As xpht_update, with key and data taken over as __xpht_try_add_copies
 * takes them; on a replacement the item's old key and data are freed. */
bool __xpht_try_update_owned(xp_hashtable_t* self, void* key, void* data);

static_assert(offsetof(xp_hashitem_t, data) - offsetof(xp_hashitem_t, key) ==
                  offsetof(xp_key_data_pair_t, data),
              "an item's key and data fields must read as a pair");
#endif

#endif
