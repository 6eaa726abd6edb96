/* Lock-striped hash table: the chained table made shareable between threads.
 * Bucket b is guarded by slot b mod locksize of a striped reader/writer
 * lock. Locking is separate from the data operations: the caller locks a key
 * (or several keys, or every slot), gets a lock token, passes it to as many
 * data operations on that key as it likes and unlocks with it. The data
 * operations themselves lock no bucket. */
#ifndef XP_APP_XHASH_H
#define XP_APP_XHASH_H

#include <pthread.h>

#include "base/array.h"
#include "base/common.h"
#include "base/hash.h"
#include "io/rwlock.h"

XP_BEGIN_DECLS

/* Lock mode of the whole-table operations and the bucket enumerator. */
typedef enum XP_XHASH_LOCK_TYPE {
    XP_LOCK_NONE = -1, /* take no locks: the caller excludes the other threads itself */
    XP_LOCK_READ = 0,
    XP_LOCK_WRITE = 1
} XP_XHASH_LOCK_TYPE;

typedef struct xp_xhashtable_t {
    xp_hashtable_t ht; /* buckets, items, functions; ht.itemcount is the item count */
    xp_rwlock_t lock;  /* locksize slots */
    int locksize;
    pthread_mutex_t mutex; /* guards ht.itemcount and nothing else */
} xp_xhashtable_t;

/* Bucket enumerator: holds at most one slot lock, that of the bucket it
 * stands on (curlock), from reaching the bucket until leaving it. */
typedef struct xp_xhashenum_t {
    xp_xhashtable_t* xht;
    int idx;                 /* current bucket */
    xp_hashitem_t* phi;      /* current item */
    xp_hashitem_t* prev_phi; /* item before phi in its chain, null at the head */
    int end;                 /* bucket limit, exclusive */
    int curlock;             /* bucket whose slot lock is held, -1 for none */
    XP_XHASH_LOCK_TYPE locktype;
} xp_xhashenum_t;

/* ---- Lifecycle ------------------------------------------------------------ */

/* Sets up an empty table of hashsize (>= 1) buckets over locksize (>= 1)
 * lock slots of the given fairness. Null pfnHash and pfnCompr select
 * xp_rotate_hashf and strcmp, as in the chained table. Aborts when memory
 * runs out. */
XP_API void xp_init_xhashtable(xp_xhashtable_t* self, int locksize, enum XP_RWLK_TYPE lktype, int hashsize,
                               xp_hash_hashfn_t pfnHash, xp_hash_comprfn_t pfnCompr, xp_hash_dupfn_t pfnDupKey,
                               xp_hash_freefn_t pfnFreeKey, xp_hash_dupfn_t pfnDupData,
                               xp_hash_freefn_t pfnFreeData);
/* A heap table initialised as by xp_init_xhashtable; release it with
 * xp_destroy_xhashtable. Aborts when memory runs out. */
XP_API xp_xhashtable_t* xp_create_xhashtable(int locksize, enum XP_RWLK_TYPE lktype, int hashsize,
                                             xp_hash_hashfn_t pfnHash, xp_hash_comprfn_t pfnCompr,
                                             xp_hash_dupfn_t pfnDupKey, xp_hash_freefn_t pfnFreeKey,
                                             xp_hash_dupfn_t pfnDupData, xp_hash_freefn_t pfnFreeData);
/* Releases every item (free functions applied), the buckets, the lock and
 * the mutex. No thread may use the table or hold its locks any more. */
XP_API void xp_close_xhashtable(xp_xhashtable_t* self);
/* Closes the table and frees the structure. */
XP_API void xp_destroy_xhashtable(xp_xhashtable_t* self);

/* ---- Locks -------------------------------------------------------------- */

/* Lock the slot of key's bucket and return the token: the bucket number,
 * pfnHash(key, hashsize). A thread holding a slot lock takes no second
 * single-key lock (use the multi-key forms): that can deadlock. */
XP_API int xpxht_read_lock(xp_xhashtable_t* self, const void* key);
XP_API int xpxht_write_lock(xp_xhashtable_t* self, const void* key);
/* Release the slot of a token in the mode it was locked in. */
XP_API void xpxht_read_unlock(xp_xhashtable_t* self, int lock);
XP_API void xpxht_write_unlock(xp_xhashtable_t* self, int lock);
/* Lock the slot of a bucket number the caller already has; return it. */
XP_API int xpxht_read_lock_by_nr(xp_xhashtable_t* self, int lock);
XP_API int xpxht_write_lock_by_nr(xp_xhashtable_t* self, int lock);

/* Lock or release every slot, in ascending order. */
XP_API void xpxht_read_lock_all(xp_xhashtable_t* self);
XP_API void xpxht_write_lock_all(xp_xhashtable_t* self);
XP_API void xpxht_read_unlock_all(xp_xhashtable_t* self);
XP_API void xpxht_write_unlock_all(xp_xhashtable_t* self);

/* Lock the slots of every key of keys (key pointers) at once: their slot
 * numbers are appended to locks, which ends sorted ascending without
 * duplicates, and taken in that order, so any number of threads may lock
 * overlapping key sets. locks must start empty and have neither a duplicate
 * nor a free function (it holds small integers). Data operations under these
 * locks take a negative token: slot numbers are not tokens. */
XP_API void xpxht_read_locks(xp_xhashtable_t* self, xp_array_t* keys, xp_array_t* locks);
XP_API void xpxht_write_locks(xp_xhashtable_t* self, xp_array_t* keys, xp_array_t* locks);
/* Release every slot of locks, in array order, and empty it. */
XP_API void xpxht_read_unlocks(xp_xhashtable_t* self, xp_array_t* locks);
XP_API void xpxht_write_unlocks(xp_xhashtable_t* self, xp_array_t* locks);

/* ---- Data operations ---------------------------------------------------- */
/* None of these locks a bucket: the caller holds the key's slot lock, for
 * writing (W) or at least for reading (R). lock is the key's token, or any
 * negative value to have the key hashed again. Pairs, data pointers and key
 * cursors handed out stay valid while the slot lock is held and the item is
 * in the table. */

/* W: inserts unless the key is present; false (nothing changed, nothing
 * duplicated) when it is. */
XP_API xp_bool xpxht_put(xp_xhashtable_t* self, const void* key, const void* data, int lock);
/* W: inserts, or gives the key's first item the new key and data in place
 * (both duplicated before the old ones are freed). */
XP_API void xpxht_update(xp_xhashtable_t* self, const void* key, const void* data, int lock);
/* W: the replacing branch of xpxht_update; false (nothing inserted) when
 * the key is absent. */
XP_API xp_bool xpxht_replace(xp_xhashtable_t* self, const void* key, const void* data, int lock);
/* W: inserts without looking for the key; equal keys accumulate, newest
 * first. */
XP_API void xpxht_add(xp_xhashtable_t* self, const void* key, const void* data, int lock);
/* W: find-or-insert. *created (when given) tells whether the key was absent;
 * a present item is left untouched and data ignored. */
XP_API xp_key_data_pair_t* xpxht_new_pair(xp_xhashtable_t* self, const void* key, const void* data,
                                          xp_bool* created, int lock);
/* W: the data of the pair xpxht_new_pair returns. */
XP_API void* xpxht_new(xp_xhashtable_t* self, const void* key, const void* data, xp_bool* created, int lock);
/* W: removes the key's first item; false when absent. */
XP_API xp_bool xpxht_del(xp_xhashtable_t* self, const void* key, int lock);
/* W: removes every item of the key; returns how many. */
XP_API int xpxht_del_all(xp_xhashtable_t* self, const void* key, int lock);
/* R: the pair of the key's first item, or null. */
XP_API xp_key_data_pair_t* xpxht_get_pair(xp_xhashtable_t* self, const void* key, int lock);
/* R: the data of the key's first item, or null (also for stored null data). */
XP_API void* xpxht_get(xp_xhashtable_t* self, const void* key, int lock);
/* R */
XP_API xp_bool xpxht_contains(xp_xhashtable_t* self, const void* key, int lock);
/* R: the number of items of the key; with rv, appends their data (newest
 * first) through xpar_add. */
XP_API int xpxht_get_all(xp_xhashtable_t* self, const void* key, xp_array_t* rv, int lock);
/* R: the data of the key's first item into *data and, with ctx, a cursor
 * behind it; false (nothing touched) when absent. Keep the slot lock for the
 * whole walk. */
XP_API xp_bool xpxht_get_first(xp_xhashtable_t* self, const void* key, xp_hashkeyenum_t* ctx, void** data,
                               int lock);
/* R: the cursor's next item of the same key; false (cursor unchanged) when
 * none. */
XP_API xp_bool xpxht_get_next(xp_xhashtable_t* self, xp_hashkeyenum_t* ctx, void** data);
/* The exact item count; needs no slot lock. */
XP_API int xpxht_count(xp_xhashtable_t* self);

/* ---- Whole-table operations -------------------------------------------- */
/* These lock bucket by bucket by themselves, in the mode locktype names (see
 * each); a thread that holds any slot lock calls them only with
 * XP_LOCK_NONE. They promise no snapshot: a bucket filled while the walk is
 * past it may be missed. */

/* Empties bucket after bucket under the slot's write lock (for XP_LOCK_READ
 * too); takes no lock at all when the table is empty. */
XP_API void xpxht_clear(xp_xhashtable_t* self, XP_XHASH_LOCK_TYPE locktype);
/* The same as xpxht_clear. */
XP_API void xpxht_reset(xp_xhashtable_t* self, XP_XHASH_LOCK_TYPE locktype);
/* Visits buckets max(start, 0) .. min(end, hashsize) - 1, each under its
 * slot's read lock (XP_LOCK_READ) or write lock (XP_LOCK_WRITE), stopping at
 * the first visit that returns false. Returns the number of visits that
 * returned true. The visitor may change data through the pair but must not
 * insert, remove or lock anything in the table. */
XP_API int xpxht_enumerate_ex(xp_xhashtable_t* self, xp_hash_viewfn_t pfnView, void* param, int start, int end,
                              XP_XHASH_LOCK_TYPE locktype);
/* xpxht_enumerate_ex over every bucket. */
XP_API int xpxht_enumerate(xp_xhashtable_t* self, xp_hash_viewfn_t pfnView, void* param,
                           XP_XHASH_LOCK_TYPE locktype);
/* Mean and variance of the items' depths in their chains (1 for a head),
 * each bucket under its slot's read lock unless XP_LOCK_NONE; both 0.0 when
 * the table is (or becomes) empty. */
XP_API void xpxht_statistic(xp_xhashtable_t* self, double* mean, double* variance,
                            XP_XHASH_LOCK_TYPE locktype);

/* ---- Bucket enumerator --------------------------------------------------- */

/* An enumerator over buckets start .. end - 1 (clipped to the table) that
 * locks each bucket's slot in locktype's mode while it stands there. Takes
 * no lock yet. */
XP_API void xp_init_xhashenum_ex(xp_xhashenum_t* self, xp_xhashtable_t* xht, int start, int end,
                                 XP_XHASH_LOCK_TYPE locktype);
/* xp_init_xhashenum_ex over every bucket. */
XP_API void xp_init_xhashenum(xp_xhashenum_t* self, xp_xhashtable_t* xht, XP_XHASH_LOCK_TYPE locktype);
/* Heap enumerators; release with xp_destroy_xhashenum. Abort when memory
 * runs out. */
XP_API xp_xhashenum_t* xp_create_xhashenum(xp_xhashtable_t* xht, XP_XHASH_LOCK_TYPE locktype);
XP_API xp_xhashenum_t* xp_create_xhashenum_ex(xp_xhashtable_t* xht, int start, int end,
                                              XP_XHASH_LOCK_TYPE locktype);
/* Steps to the next item, moving to (and locking) the next non-empty bucket
 * when the current one is done; false, holding no lock, at the end. Between
 * steps the caller runs under the bucket's slot lock and calls no locking
 * operation of the table. */
XP_API xp_bool xpxhe_next(xp_xhashenum_t* self);
/* Removes the current item (free functions applied) and steps on as
 * xpxhe_next does; false when no item is left in the range. Removing needs
 * XP_LOCK_WRITE, or XP_LOCK_NONE when the caller excludes the others. */
XP_API xp_bool xpxhe_del(xp_xhashenum_t* self);
/* Releases the slot lock the enumerator holds, if any. */
XP_API void xp_close_xhashenum(xp_xhashenum_t* self);
/* Closes the enumerator and frees it. */
XP_API void xp_destroy_xhashenum(xp_xhashenum_t* self);

XP_END_DECLS

#endif
