/* Thread-safe LRU hash table: the LRU table made shareable between threads,
 * with reference-counted items. As in the lock-striped table the caller
 * locks a key's bucket slot and passes the token to the data operations.
 * Eviction never frees and never takes a bucket lock: it only marks items
 * invalid and parks them on a trash list, which xpxlh_diet frees when the
 * application asks for the memory back. */
#ifndef XP_APP_XLRUHASH_H
#define XP_APP_XLRUHASH_H

#include <pthread.h>

#include "app/xhash.h"
#include "base/array.h"
#include "base/common.h"
#include "base/lruhash.h"
#include "io/rwlock.h"

XP_BEGIN_DECLS

/* Lock order, outermost first: a bucket slot lock, then the list lock, then
 * an item mutex or the count mutex (never both). */
typedef struct xp_xlruhash_t {
    xp_lruhash_t lh;       /* buckets, recency list, capacity, functions; lh.itemcount unused */
    xp_rwlock_t lock;      /* locksize bucket slots: bucket b is slot b mod locksize */
    xp_rwlock_t lstlock;   /* one slot: guards the recency list and the trash list */
    int locksize;
    int count;             /* live items (inserted, not deleted, not evicted) */
    pthread_mutex_t mutex; /* guards count */
    pthread_mutex_t* itemlocks; /* 23 mutexes for reference counts and validity: bucket mod 23 */
    xp_lruhashitem_t* trashes;  /* evicted items awaiting xpxlh_diet, chained through l_next */
} xp_xlruhash_t;

/* Enumerator over the recency list, least recently used first. It holds the
 * list lock from init to close (except while changing buckets), and from its
 * first true step a reference on cur and the slot lock of cur's bucket. */
typedef struct xp_xlruhashenum_t {
    xp_xlruhash_t* xlh;
    xp_lruhashitem_t* cur; /* the current item, or head before the first step */
    xp_lruhashitem_t* head;
    XP_XHASH_LOCK_TYPE locktype;
} xp_xlruhashenum_t;

/* ---- Lifecycle ------------------------------------------------------------ */

/* Sets up an empty table keeping at most capacity (>= 0) live items, with
 * hashsize (>= 1) buckets over locksize (>= 1) lock slots of kind lktype.
 * Null hasher and compr select xp_rotate_hashf and strcmp. Aborts when
 * memory runs out. */
XP_API void xp_init_xlruhash(xp_xlruhash_t* self, int locksize, enum XP_RWLK_TYPE lktype, int capacity,
                             int hashsize, xp_hash_hashfn_t hasher, xp_hash_comprfn_t compr,
                             xp_hash_dupfn_t dupkey, xp_hash_freefn_t freekey, xp_hash_dupfn_t dupdata,
                             xp_hash_freefn_t freedata);
/* A heap table initialised as by xp_init_xlruhash; release it with
 * xp_destroy_xlruhash. Aborts when memory runs out. */
XP_API xp_xlruhash_t* xp_create_xlruhash(int locksize, enum XP_RWLK_TYPE lktype, int capacity, int hashsize,
                                         xp_hash_hashfn_t hasher, xp_hash_comprfn_t compr,
                                         xp_hash_dupfn_t dupkey, xp_hash_freefn_t freekey,
                                         xp_hash_dupfn_t dupdata, xp_hash_freefn_t freedata);
/* Frees every item still held, live or evicted (free functions applied),
 * then the buckets, the locks and the mutexes. No enumerator may be open and
 * no thread may use the table any more. */
XP_API void xp_close_xlruhash(xp_xlruhash_t* self);
/* Closes the table and frees the structure. */
XP_API void xp_destroy_xlruhash(xp_xlruhash_t* self);

/* ---- Locks -------------------------------------------------------------- */
/* A token carries the key's bucket in its low 31 bits; write tokens also
 * have bit 31 set, so every write token is negative. A thread holding a slot
 * lock takes no second single-key lock (use the multi-key forms). */

/* Lock the slot of key's bucket; return the bucket (read) or the bucket with
 * bit 31 set (write). */
XP_API int xpxlh_read_lock(xp_xlruhash_t* self, const void* key);
XP_API int xpxlh_write_lock(xp_xlruhash_t* self, const void* key);
/* Release the slot of a token in the mode it was locked in. */
XP_API void xpxlh_read_unlock(xp_xlruhash_t* self, int lock);
XP_API void xpxlh_write_unlock(xp_xlruhash_t* self, int lock);
/* Lock the slot of the bucket in lock's low 31 bits; return the read or the
 * write token of that bucket. */
XP_API int xpxlh_read_lock_by_nr(xp_xlruhash_t* self, int lock);
XP_API int xpxlh_write_lock_by_nr(xp_xlruhash_t* self, int lock);
/* Lock the slots of every key of keys at once, in ascending slot order, each
 * slot once. locks must start empty and have neither a duplicate nor a free
 * function; it receives the slots (with bit 31 set in the write form). The
 * data operations then take lh.hasher(key, lh.hashsize) as their token. */
XP_API void xpxlh_read_locks(xp_xlruhash_t* self, xp_array_t* keys, xp_array_t* locks);
XP_API void xpxlh_write_locks(xp_xlruhash_t* self, xp_array_t* keys, xp_array_t* locks);
/* Release every slot of locks, in array order, and empty it. */
XP_API void xpxlh_read_unlocks(xp_xlruhash_t* self, xp_array_t* locks);
XP_API void xpxlh_write_unlocks(xp_xlruhash_t* self, xp_array_t* locks);

/* ---- Data operations ---------------------------------------------------- */
/* The caller holds the key's slot lock, for writing (W) or at least for
 * reading (R); lock carries the key's bucket in its low 31 bits (the key is
 * never hashed here). Evicted items are invisible to all of them. Pairs and
 * data pointers stay valid while the slot lock is held: eviction keeps an
 * item's memory until xpxlh_diet, which needs the slot lock. A thread with an
 * LRU enumerator open, or inside an enumeration visitor, calls no get form,
 * no insertion and no deletion. */

/* W: inserts unless a live item of the key exists (false then). Inserting
 * may evict the least recently used items, the new one itself at capacity
 * 0. */
XP_API xp_bool xpxlh_put(xp_xlruhash_t* self, const void* key, const void* data, int lock);
/* W: inserts, or gives the live item the new key and data in place (both
 * duplicated before the old ones are freed); its recency stays. */
XP_API void xpxlh_update(xp_xlruhash_t* self, const void* key, const void* data, int lock);
/* W: the replacing branch of xpxlh_update; false (nothing inserted) when no
 * live item of the key exists. */
XP_API xp_bool xpxlh_replace(xp_xlruhash_t* self, const void* key, const void* data, int lock);
/* W: inserts without looking for the key; equal keys accumulate. */
XP_API void xpxlh_add(xp_xlruhash_t* self, const void* key, const void* data, int lock);
/* W: find-or-insert. A live item found is marked most recently used and
 * returned untouched (data ignored); *created (when given) tells whether the
 * key was absent. At capacity 0 the new pair is already evicted. */
XP_API xp_key_data_pair_t* xpxlh_new_pair(xp_xlruhash_t* self, const void* key, const void* data,
                                          xp_bool* created, int lock);
/* W: the data of the pair xpxlh_new_pair returns. */
XP_API void* xpxlh_new(xp_xlruhash_t* self, const void* key, const void* data, xp_bool* created, int lock);
/* W: deletes the key's first live item; false when none. */
XP_API xp_bool xpxlh_del(xp_xlruhash_t* self, const void* key, int lock);
/* W: deletes every live item of the key; returns how many. Evicted items
 * stay for the diet. */
XP_API int xpxlh_del_all(xp_xlruhash_t* self, const void* key, int lock);
/* R: the pair (data) of the key's first live item, or null. The get forms
 * mark it most recently used (taking the list lock); peek leaves the order. */
XP_API xp_key_data_pair_t* xpxlh_get_pair(xp_xlruhash_t* self, const void* key, int lock);
XP_API xp_key_data_pair_t* xpxlh_peek_pair(xp_xlruhash_t* self, const void* key, int lock);
XP_API void* xpxlh_get(xp_xlruhash_t* self, const void* key, int lock);
XP_API void* xpxlh_peek(xp_xlruhash_t* self, const void* key, int lock);
/* R: the number of live items of the key; with rv, appends their data in
 * chain order (newest first). The get form marks each in that order, so the
 * oldest ends as the most recent. */
XP_API int xpxlh_get_all(xp_xlruhash_t* self, const void* key, xp_array_t* rv, int lock);
XP_API int xpxlh_peek_all(xp_xlruhash_t* self, const void* key, xp_array_t* rv, int lock);
/* R: the data of the key's first live item into *data and, with ctx, a
 * cursor behind it; false (nothing touched) when none. Keep the slot lock for
 * the whole walk. */
XP_API xp_bool xpxlh_get_first(xp_xlruhash_t* self, const void* key, xp_lruhash_keyenum_t* ctx, void** data,
                               int lock);
XP_API xp_bool xpxlh_peek_first(xp_xlruhash_t* self, const void* key, xp_lruhash_keyenum_t* ctx, void** data,
                                int lock);
/* R: the cursor's next live item of the same key; false (cursor unchanged)
 * when none. */
XP_API xp_bool xpxlh_get_next(xp_xlruhash_t* self, xp_lruhash_keyenum_t* ctx, void** data);
XP_API xp_bool xpxlh_peek_next(xp_xlruhash_t* self, xp_lruhash_keyenum_t* ctx, void** data);
/* R: whether a live item of the key exists; recency untouched. */
XP_API xp_bool xpxlh_contains(xp_xlruhash_t* self, const void* key, int lock);
/* The exact number of live items; needs no slot lock. */
XP_API int xpxlh_count(xp_xlruhash_t* self);

/* ---- Whole-table operations -------------------------------------------- */
/* A thread holding slot locks calls these only with XP_LOCK_NONE, and calls
 * neither xpxlh_diet nor xpxlh_clear. They promise no snapshot. */

/* Frees the evicted items, each under its bucket's slot write lock. Needs no
 * lock from the caller. */
XP_API void xpxlh_diet(xp_xlruhash_t* self);
/* Deletes every live item, bucket by bucket (under the slot and list write
 * locks unless XP_LOCK_NONE), then runs the diet, which always locks. */
XP_API void xpxlh_clear(xp_xlruhash_t* self, XP_XHASH_LOCK_TYPE locktype);
/* The same as xpxlh_clear. */
XP_API void xpxlh_reset(xp_xlruhash_t* self, XP_XHASH_LOCK_TYPE locktype);
/* Visits the live items of buckets max(start, 0) .. min(end, hashsize) - 1,
 * each non-empty bucket under its slot lock and the list lock (read for
 * XP_LOCK_READ, write otherwise, none for XP_LOCK_NONE), stopping at the
 * first visit that returns false. Returns the visits that returned true.
 * The visitor must not insert, delete, lock or call a get form. */
XP_API int xpxlh_enumerate_ex(xp_xlruhash_t* self, xp_hash_viewfn_t visit, void* param, int start, int end,
                              XP_XHASH_LOCK_TYPE locktype);
XP_API int xpxlh_enumerate(xp_xlruhash_t* self, xp_hash_viewfn_t visit, void* param,
                           XP_XHASH_LOCK_TYPE locktype);
/* Mean and variance of the live items' depths in their chains (evicted
 * items take depths too), each bucket under its slot's read lock unless
 * XP_LOCK_NONE; both 0.0 when no live item is met. */
XP_API void xpxlh_statistic(xp_xlruhash_t* self, double* mean, double* variance,
                            XP_XHASH_LOCK_TYPE locktype);

/* ---- LRU-order enumerator ----------------------------------------------- */

/* Starts before the least recently used item and takes the list lock in
 * locktype's mode (none for XP_LOCK_NONE). */
XP_API void xp_init_xlruhashenum(xp_xlruhashenum_t* self, xp_xlruhash_t* xlh, XP_XHASH_LOCK_TYPE locktype);
/* A heap enumerator; release it with xp_destroy_xlruhashenum. Aborts when
 * memory runs out. */
XP_API xp_xlruhashenum_t* xp_create_xlruhashenum(xp_xlruhash_t* xlh, XP_XHASH_LOCK_TYPE locktype);
/* Steps to the next more recent live item, holding its bucket's slot lock;
 * false (standing where it was) at the most recent end. When the current
 * item is evicted while the enumerator changes buckets, the walk starts
 * again from the least recent end, so an item may be met twice. */
XP_API xp_bool xpxlhe_next(xp_xlruhashenum_t* self);
/* Deletes the current item (after a true step only) and steps on as
 * xpxlhe_next does; its free functions run when the enumerator leaves it.
 * Needs XP_LOCK_WRITE, or XP_LOCK_NONE when the caller excludes the others. */
XP_API xp_bool xpxlhe_del(xp_xlruhashenum_t* self);
/* Drops the reference on the current item and releases the list lock and
 * the current bucket's slot lock. */
XP_API void xp_close_xlruhashenum(xp_xlruhashenum_t* self);
/* Closes the enumerator and frees it. */
XP_API void xp_destroy_xlruhashenum(xp_xlruhashenum_t* self);

XP_END_DECLS

#endif
