// Lock-striped hash table. The bucket work is the chained table's own; what
// this file adds is the locking around it and an item count kept exact under
// a small mutex, since items of different slots are created and released
// concurrently.
#include "app/xhash.h"

#include <cstdint>
#include <cstdlib>

#include "base/hash_common.hpp"
#include "app/slot_locks.hpp"
#include "base/util.h"

using namespace xp_chained;

namespace {

// Maps a bucket number to the lock slot that guards it, so buckets whose numbers differ by a
// multiple of locksize share one slot. With locksize 16, buckets 3, 19 and 35 all use slot 3.
inline int slot_of(const xp_xhashtable_t* self, int token) { return token % self->locksize; }

inline unsigned bucket(xp_xhashtable_t* self, const void* key, int lock)
{
    // A non-negative lock is the bucket number an xpxht_*_lock call returned, so the key is not
    // hashed again; any negative value makes the key's own hash pick the bucket.
    return lock >= 0 ? static_cast<unsigned>(lock) : bucket_of(&self->ht, key);
}

void count_add(xp_xhashtable_t* self, int delta)
{
    pthread_mutex_lock(&self->mutex);
    // The slot locks only keep a single bucket's chain consistent; items of different slots are
    // added and removed at the same time, so the shared count needs this mutex.
    self->ht.itemcount += delta;
    pthread_mutex_unlock(&self->mutex);
}

// The functors the shared bucket code calls when it creates or releases an
// item.
struct CountUp {
    xp_xhashtable_t* self;
    // Passed to the shared insert code, which calls it once for each item it creates.
    void operator()() const { count_add(self, 1); }
};

// Passed to the shared delete code for each item it unlinks: the key and data go to the table's
// free hooks when set, then the item and one unit of the count are released.
struct Release {
    xp_xhashtable_t* self;
    void operator()(xp_hashitem_t* it) const
    {
        xp_hashtable_t* ht = &self->ht;
        if (ht->pfnFreeKey) ht->pfnFreeKey(it->key);
        if (ht->pfnFreeData) ht->pfnFreeData(it->data);
        std::free(it);
        count_add(self, -1);
    }
};

// The unlocked emptiness test: other threads store heads under their own
// slot locks, with relaxed atomic stores.
inline bool bucket_empty(const xp_xhashtable_t* self, int b)
{
    // Used only as a hint to skip locking buckets that look empty; every caller reads the head
    // again after taking the lock, because the bucket may have filled or emptied in between.
    return __XP_RELAXED_LOAD(self->ht.table[b]) == nullptr;
}

enum class Mode { None, Read, Write };

void lock_bucket(xp_xhashtable_t* self, int b, Mode m)
{
    // Mode::None takes no lock at all, so XP_LOCK_NONE callers must keep other threads out
    // themselves.
    if (m == Mode::Read) xprwl_read_lock(&self->lock, slot_of(self, b));
    else if (m == Mode::Write) xprwl_write_lock(&self->lock, slot_of(self, b));
}

void unlock_bucket(xp_xhashtable_t* self, int b, Mode m)
{
    if (m == Mode::Read) xprwl_read_unlock(&self->lock, slot_of(self, b));
    else if (m == Mode::Write) xprwl_write_unlock(&self->lock, slot_of(self, b));
}

// A key's slot in multi-key locking: computed on unsigned values.
struct KeySlot {
    xp_xhashtable_t* self;
    unsigned operator()(const void* key) const
    {
        // Unsigned arithmetic keeps the slot within 0..locksize-1 whatever bit pattern the hash
        // returns.
        return bucket_of(&self->ht, key) % static_cast<unsigned>(self->locksize);
    }
};

void for_all_slots(xp_xhashtable_t* self, void (*op)(xp_rwlock_t*, int))
{
    // Slots are always taken in ascending order.
    for (int s = 0; s < self->locksize; s++) op(&self->lock, s);
}

// Enumerator: the mode it locks in, and step 2 of a step (leave the current
// bucket, find and lock the next non-empty one).
Mode enum_mode(const xp_xhashenum_t* e)
{
    // Any locktype other than XP_LOCK_READ or XP_LOCK_WRITE walks without locks.
    return e->locktype == XP_LOCK_READ ? Mode::Read : e->locktype == XP_LOCK_WRITE ? Mode::Write : Mode::None;
}

void enum_release(xp_xhashenum_t* e)
{
    // curlock holds a bucket number, not a slot, and is -1 while no bucket is locked; the test
    // makes repeated releases harmless.
    if (e->curlock < 0) return;
    unlock_bucket(e->xht, e->curlock, enum_mode(e));
    e->curlock = -1;
}

xp_bool enum_next_bucket(xp_xhashenum_t* e)
{
    enum_release(e);
    xp_xhashtable_t* self = e->xht;
    Mode m = enum_mode(e);
    // The scan starts after the current bucket idx. idx moves only when a non-empty bucket is
    // found, so after the end is reached, further calls scan the same tail again and return false.
    for (int b = e->idx + 1; b < e->end; b++) {
        if (bucket_empty(self, b)) continue;
        lock_bucket(self, b, m);
        e->curlock = b;
        // The head is read again under the lock, because the bucket may have emptied since the
        // unlocked test; if it did, its lock is dropped and the scan goes on.
        if (xp_hashitem_t* head = self->ht.table[b]) {
            e->idx = b;
            e->phi = head;
            e->prev_phi = nullptr;
            return xp_true;
        }
        enum_release(e);
    }
    // Without the bucket's lock the last item may go away at any time: keep
    // no pointer to it.
    e->phi = nullptr;
    e->prev_phi = nullptr;
    return xp_false;
}

}  // namespace

// ---- Lifecycle ---------------------------------------------------------------

void xp_init_xhashtable(xp_xhashtable_t* self, int locksize, enum XP_RWLK_TYPE lktype, int hashsize,
                        xp_hash_hashfn_t pfnHash, xp_hash_comprfn_t pfnCompr, xp_hash_dupfn_t pfnDupKey,
                        xp_hash_freefn_t pfnFreeKey, xp_hash_dupfn_t pfnDupData, xp_hash_freefn_t pfnFreeData)
{
    // The table comes first because the lock set and later calls need it; the rwlock gets one slot
    // for each of the locksize lock tokens.
    xp_init_hashtable(&self->ht, hashsize, pfnHash, pfnCompr, pfnDupKey, pfnFreeKey, pfnDupData, pfnFreeData);
    self->locksize = locksize;
    pthread_mutex_init(&self->mutex, nullptr);
    xp_init_rwlock(&self->lock, locksize, lktype);
}

xp_xhashtable_t* xp_create_xhashtable(int locksize, enum XP_RWLK_TYPE lktype, int hashsize,
                                      xp_hash_hashfn_t pfnHash, xp_hash_comprfn_t pfnCompr,
                                      xp_hash_dupfn_t pfnDupKey, xp_hash_freefn_t pfnFreeKey,
                                      xp_hash_dupfn_t pfnDupData, xp_hash_freefn_t pfnFreeData)
{
    auto* self = static_cast<xp_xhashtable_t*>(std::malloc(sizeof(xp_xhashtable_t)));
    // Allocation failure goes to XP_OUT_OF_MEMORY; no null is returned from this path.
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_xhashtable(self, locksize, lktype, hashsize, pfnHash, pfnCompr, pfnDupKey, pfnFreeKey, pfnDupData,
                       pfnFreeData);
    return self;
}

void xp_close_xhashtable(xp_xhashtable_t* self)
{
    xp_close_hashtable(&self->ht);
    xp_close_rwlock(&self->lock);
    pthread_mutex_destroy(&self->mutex);
}

void xp_destroy_xhashtable(xp_xhashtable_t* self)
{
    xp_close_xhashtable(self);
    std::free(self);
}

// ---- Locks ---------------------------------------------------------------------

int xpxht_read_lock(xp_xhashtable_t* self, const void* key)
{
    // The return value is the key's bucket number, not its slot. Pass it back to the matching
    // unlock and as the lock argument of the data calls to skip rehashing.
    return xpxht_read_lock_by_nr(self, static_cast<int>(bucket_of(&self->ht, key)));
}

int xpxht_write_lock(xp_xhashtable_t* self, const void* key)
{
    return xpxht_write_lock_by_nr(self, static_cast<int>(bucket_of(&self->ht, key)));
}

// Takes the bucket number that the lock call returned and maps it to its slot again.
void xpxht_read_unlock(xp_xhashtable_t* self, int lock) { xprwl_read_unlock(&self->lock, slot_of(self, lock)); }

void xpxht_write_unlock(xp_xhashtable_t* self, int lock) { xprwl_write_unlock(&self->lock, slot_of(self, lock)); }

int xpxht_read_lock_by_nr(xp_xhashtable_t* self, int lock)
{
    // The number is returned unchanged, so a caller can treat it the same way as the one a key
    // lock returns.
    xprwl_read_lock(&self->lock, slot_of(self, lock));
    return lock;
}

int xpxht_write_lock_by_nr(xp_xhashtable_t* self, int lock)
{
    xprwl_write_lock(&self->lock, slot_of(self, lock));
    return lock;
}

// Each of the four walks every slot from 0 up, so a whole-table lock waits for each slot holder in
// turn.
void xpxht_read_lock_all(xp_xhashtable_t* self) { for_all_slots(self, xprwl_read_lock); }
void xpxht_write_lock_all(xp_xhashtable_t* self) { for_all_slots(self, xprwl_write_lock); }
void xpxht_read_unlock_all(xp_xhashtable_t* self) { for_all_slots(self, xprwl_read_unlock); }
void xpxht_write_unlock_all(xp_xhashtable_t* self) { for_all_slots(self, xprwl_write_unlock); }

void xpxht_read_locks(xp_xhashtable_t* self, xp_array_t* keys, xp_array_t* locks)
{
    xp_slot_locks::lock_keys(&self->lock, keys, locks, KeySlot{self}, xprwl_read_lock, 0);
}

void xpxht_write_locks(xp_xhashtable_t* self, xp_array_t* keys, xp_array_t* locks)
{
    xp_slot_locks::lock_keys(&self->lock, keys, locks, KeySlot{self}, xprwl_write_lock, 0);
}

void xpxht_read_unlocks(xp_xhashtable_t* self, xp_array_t* locks)
{
    xp_slot_locks::unlock_keys(&self->lock, locks, xprwl_read_unlock, ~uintptr_t{0});
}

void xpxht_write_unlocks(xp_xhashtable_t* self, xp_array_t* locks)
{
    xp_slot_locks::unlock_keys(&self->lock, locks, xprwl_write_unlock, ~uintptr_t{0});
}

// ---- Data operations -----------------------------------------------------------

xp_bool xpxht_put(xp_xhashtable_t* self, const void* key, const void* data, int lock)
{
    // Like each data call below, this takes no slot lock itself: the caller must hold the lock of
    // the key's bucket. Only the item count is guarded inside.
    return common_insert(&self->ht, bucket(self, key, lock), key, data, __OPERATION_PUT, CountUp{self});
}

void xpxht_update(xp_xhashtable_t* self, const void* key, const void* data, int lock)
{
    common_insert(&self->ht, bucket(self, key, lock), key, data, __OPERATION_UPDATE, CountUp{self});
}

xp_bool xpxht_replace(xp_xhashtable_t* self, const void* key, const void* data, int lock)
{
    return common_insert(&self->ht, bucket(self, key, lock), key, data, __OPERATION_REPLACE, CountUp{self});
}

void xpxht_add(xp_xhashtable_t* self, const void* key, const void* data, int lock)
{
    insert_new(&self->ht, bucket(self, key, lock), key, data, CountUp{self});
}

xp_key_data_pair_t* xpxht_new_pair(xp_xhashtable_t* self, const void* key, const void* data, xp_bool* created,
                                   int lock)
{
    // The bucket is found once and used for both the lookup and the insert, so the two steps see
    // the same chain while the caller holds its lock.
    unsigned hk = bucket(self, key, lock);
    xp_hashitem_t* it = find_in(&self->ht, hk, key);
    // created is optional; when it is given, it reports whether this call added the item.
    if (created) *created = it ? xp_false : xp_true;
    // When the key is already stored, data is ignored and the existing pair is returned unchanged.
    if (!it) it = insert_new(&self->ht, hk, key, data, CountUp{self});
    return pair_of(it);
}

void* xpxht_new(xp_xhashtable_t* self, const void* key, const void* data, xp_bool* created, int lock)
{
    // On a hit this is the data already stored, not the data argument.
    return const_cast<void*>(xpxht_new_pair(self, key, data, created, lock)->data);
}

xp_bool xpxht_del(xp_xhashtable_t* self, const void* key, int lock)
{
    // The unlinked item is freed through Release, so pointers the caller kept to its key or data
    // are no longer valid.
    return del_first(&self->ht, bucket(self, key, lock), key, Release{self});
}

int xpxht_del_all(xp_xhashtable_t* self, const void* key, int lock)
{
    return del_all(&self->ht, bucket(self, key, lock), key, Release{self});
}

xp_key_data_pair_t* xpxht_get_pair(xp_xhashtable_t* self, const void* key, int lock)
{
    xp_hashitem_t* it = find_in(&self->ht, bucket(self, key, lock), key);
    return it ? pair_of(it) : nullptr;
}

void* xpxht_get(xp_xhashtable_t* self, const void* key, int lock)
{
    // Null is returned both for a missing key and for a key stored with null data; xpxht_contains
    // or xpxht_get_pair tell the two apart.
    xp_hashitem_t* it = find_in(&self->ht, bucket(self, key, lock), key);
    return it ? it->data : nullptr;
}

xp_bool xpxht_contains(xp_xhashtable_t* self, const void* key, int lock)
{
    return find_in(&self->ht, bucket(self, key, lock), key) ? xp_true : xp_false;
}

int xpxht_get_all(xp_xhashtable_t* self, const void* key, xp_array_t* rv, int lock)
{
    return get_all(&self->ht, bucket(self, key, lock), key, rv);
}

xp_bool xpxht_get_first(xp_xhashtable_t* self, const void* key, xp_hashkeyenum_t* ctx, void** data, int lock)
{
    return get_first(&self->ht, bucket(self, key, lock), key, ctx, data);
}

xp_bool xpxht_get_next(xp_xhashtable_t* self, xp_hashkeyenum_t* ctx, void** data)
{
    // The bucket and position live in ctx, so the caller must keep holding the bucket lock from
    // xpxht_get_first until the walk ends.
    return xpht_get_next(&self->ht, ctx, data);
}

int xpxht_count(xp_xhashtable_t* self)
{
    // A snapshot: other threads may change the count as soon as the mutex is released.
    pthread_mutex_lock(&self->mutex);
    int n = self->ht.itemcount;
    pthread_mutex_unlock(&self->mutex);
    return n;
}

// ---- Whole-table operations ----------------------------------------------------

void xpxht_clear(xp_xhashtable_t* self, XP_XHASH_LOCK_TYPE locktype)
{
    // A quick exit only: items added after this check in buckets already passed stay in the table.
    if (xpxht_count(self) == 0) return;
    xp_hashtable_t* ht = &self->ht;
    // Emptying changes chains: a write lock, whatever mode was asked for.
    Mode m = locktype == XP_LOCK_NONE ? Mode::None : Mode::Write;
    for (int b = 0; b < ht->hashsize; b++) {
        if (bucket_empty(self, b)) continue;
        lock_bucket(self, b, m);
        // The chain is detached before it is released, so the head never
        // points at freed items.
        xp_hashitem_t* it = ht->table[b];
        __XP_RELAXED_STORE(ht->table[b], nullptr);
        int n = 0;
        while (it) {
            xp_hashitem_t* next = it->next;
            if (ht->pfnFreeKey) ht->pfnFreeKey(it->key);
            if (ht->pfnFreeData) ht->pfnFreeData(it->data);
            std::free(it);
            n++;
            it = next;
        }
        // The count is lowered once for each bucket, by the number of items freed from it.
        if (n) count_add(self, -n);
        unlock_bucket(self, b, m);
    }
}

void xpxht_reset(xp_xhashtable_t* self, XP_XHASH_LOCK_TYPE locktype) { xpxht_clear(self, locktype); }

int xpxht_enumerate_ex(xp_xhashtable_t* self, xp_hash_viewfn_t pfnView, void* param, int start, int end,
                       XP_XHASH_LOCK_TYPE locktype)
{
    xp_hashtable_t* ht = &self->ht;
    // Any locktype other than XP_LOCK_NONE or XP_LOCK_READ takes write locks.
    Mode m = locktype == XP_LOCK_NONE ? Mode::None : locktype == XP_LOCK_READ ? Mode::Read : Mode::Write;
    int count = 0;
    // The range is clamped to 0..hashsize; when start is not below the clamped end, nothing is
    // visited and 0 is returned.
    int last = xp_min2(end, ht->hashsize);
    for (int b = xp_max2(start, 0); b < last; b++) {
        if (bucket_empty(self, b)) continue;
        lock_bucket(self, b, m);
        for (xp_hashitem_t* it = ht->table[b]; it;) {
            // next is taken before the view runs, so the walk never reads the current item after
            // the callback returns.
            xp_hashitem_t* next = it->next;
            // A view that returns false stops the walk, and that item is not counted: stopping on
            // the third item returns 2.
            if (!pfnView(param, pair_of(it))) {
                unlock_bucket(self, b, m);
                return count;
            }
            count++;
            it = next;
        }
        unlock_bucket(self, b, m);
    }
    return count;
}

int xpxht_enumerate(xp_xhashtable_t* self, xp_hash_viewfn_t pfnView, void* param, XP_XHASH_LOCK_TYPE locktype)
{
    return xpxht_enumerate_ex(self, pfnView, param, 0, self->ht.hashsize, locktype);
}

void xpxht_statistic(xp_xhashtable_t* self, double* mean, double* variance, XP_XHASH_LOCK_TYPE locktype)
{
    *mean = 0.0;
    *variance = 0.0;
    if (xpxht_count(self) == 0) return;
    xp_hashtable_t* ht = &self->ht;
    Mode m = locktype == XP_LOCK_NONE ? Mode::None : Mode::Read;
    double sum = 0.0, sumsq = 0.0;
    for (int b = 0; b < ht->hashsize; b++) {
        if (bucket_empty(self, b)) continue;
        lock_bucket(self, b, m);
        uint32_t j = 0;
        for (xp_hashitem_t* it = ht->table[b]; it; it = it->next) {
            // j is the item's position in its chain, so sum adds up how many steps it takes to
            // reach each item. One bucket of 3 items gives sum 6 and sumsq 14, so with n 3 the
            // mean is 2 and the variance is 14/3 - 4, about 0.67.
            j++;
            sum += j;
            sumsq += j * j;
        }
        unlock_bucket(self, b, m);
    }
    // Other threads may have emptied the table during the walk: one count,
    // read once, serves both divisions, and an empty table gives 0 and 0
    // rather than NaN.
    int n = xpxht_count(self);
    if (n == 0) return;
    *mean = sum / n;
    *variance = sumsq / n - *mean * *mean;
}

// ---- Bucket enumerator --------------------------------------------------------

void xp_init_xhashenum_ex(xp_xhashenum_t* self, xp_xhashtable_t* xht, int start, int end,
                          XP_XHASH_LOCK_TYPE locktype)
{
    self->xht = xht;
    // max(start - 1, -1) without forming start - 1 for the smallest int.
    self->idx = start > 0 ? start - 1 : -1;
    self->phi = nullptr;
    self->prev_phi = nullptr;
    // end is clamped to the table size; start is not checked against it, so a start at or past end
    // gives an enumerator whose first step returns false.
    self->end = xp_min2(end, xht->ht.hashsize);
    self->curlock = -1;
    self->locktype = locktype;
}

void xp_init_xhashenum(xp_xhashenum_t* self, xp_xhashtable_t* xht, XP_XHASH_LOCK_TYPE locktype)
{
    xp_init_xhashenum_ex(self, xht, 0, xht->ht.hashsize, locktype);
}

xp_xhashenum_t* xp_create_xhashenum(xp_xhashtable_t* xht, XP_XHASH_LOCK_TYPE locktype)
{
    return xp_create_xhashenum_ex(xht, 0, xht->ht.hashsize, locktype);
}

xp_xhashenum_t* xp_create_xhashenum_ex(xp_xhashtable_t* xht, int start, int end, XP_XHASH_LOCK_TYPE locktype)
{
    auto* self = static_cast<xp_xhashenum_t*>(std::malloc(sizeof(xp_xhashenum_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_xhashenum_ex(self, xht, start, end, locktype);
    return self;
}

xp_bool xpxhe_next(xp_xhashenum_t* self)
{
    // Within a bucket the walk follows the chain under the lock it already holds. An enumerator
    // starts with phi null, so it must be stepped once before its first item exists.
    if (self->phi && self->phi->next) {
        self->prev_phi = self->phi;
        self->phi = self->phi->next;
        return xp_true;
    }
    // At the end of a chain this releases the bucket's lock before looking for the next one.
    return enum_next_bucket(self);
}

xp_bool xpxhe_del(xp_xhashenum_t* self)
{
    xp_hashitem_t* it = self->phi;
    // With no current item, nothing is removed and the lock state stays as it is.
    if (!it) return xp_false;
    xp_hashtable_t* ht = &self->xht->ht;
    if (ht->pfnFreeKey) ht->pfnFreeKey(it->key);
    if (ht->pfnFreeData) ht->pfnFreeData(it->data);
    // Under XP_LOCK_WRITE the chain is changed while its bucket's write lock is held. prev_phi
    // stays as it is, because it is still the item before the new current one.
    if (self->prev_phi) self->prev_phi->next = it->next;
    else __XP_RELAXED_STORE(ht->table[self->idx], it->next);
    // After a removal the next item is already current: a caller that gets true must use it
    // without calling xpxhe_next, or that item is skipped.
    self->phi = it->next;
    // At the end of a chain this moves to the next bucket and releases the lock of this one.
    xp_bool more = self->phi ? xp_true : enum_next_bucket(self);
    // The item is freed only after the enumerator has moved on from it.
    std::free(it);
    count_add(self->xht, -1);
    return more;
}

// Needed when a walk stops early, so the lock of the bucket the walk stopped in is released; after
// a full walk nothing is held.
void xp_close_xhashenum(xp_xhashenum_t* self) { enum_release(self); }

void xp_destroy_xhashenum(xp_xhashenum_t* self)
{
    xp_close_xhashenum(self);
    std::free(self);
}
