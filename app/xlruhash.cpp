// Thread-safe LRU hash table. Bucket chains change only under their slot's
// write lock; the recency and trash lists change only under the list write
// lock; reference counts and the validity and deletion marks only under an
// item mutex. An item leaves its bucket by deletion (marked first) or by the
// diet (after eviction, marked invalid first); the two marks exclude each
// other, so the table's reference on an item is dropped exactly once.
#include "app/xlruhash.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/slot_locks.hpp"
#include "base/hash_common.hpp"
#include "base/util.h"

using xp_hash_common::same_key;

#ifdef XP_XLRUHASH_TEST_PAUSE
// Test builds only: lets a test act while an enumerator changes buckets and
// holds nothing but its reference on the item it moves to.
void xlruhash_test_pause(xp_xlruhashenum_t* e);
#define BUCKET_CHANGE_PAUSE(e) xlruhash_test_pause(e)
#else
#define BUCKET_CHANGE_PAUSE(e) ((void)0)
#endif

namespace {

enum __OPERATION {
    __OPERATION_PUT = 0,
    __OPERATION_UPDATE = 1,
    __OPERATION_REPLACE = 2,
    __OPERATION_PEEK = 3,
    __OPERATION_GET = 4
};

constexpr int kItemLocks = 23;
constexpr int kBucketBits = 0x7fffffff;
constexpr unsigned kWriteBit = 0x80000000u;

// The table's own item. refcnt is read and written only under the item's
// mutex, and so are valid and deleted whenever a decision rests on them
// (claiming an item for deletion or eviction, the enumerator's checks).
// Lookups, which hold the item's bucket lock, read the two flags with relaxed
// atomic loads instead: deleted cannot change under that lock, and valid only
// goes from true to false once, so a lookup that still sees true simply comes
// before the eviction; the item's memory stays until the diet, which needs
// the bucket's write lock. That keeps the item mutexes out of every lookup.
struct xlru_item {
    xp_lruhashitem_t li;
    int refcnt;
    xp_bool valid;   // false once evicted
    xp_bool deleted; // set by deletion, so that eviction leaves the item alone
};
static_assert(offsetof(xlru_item, li) == 0, "items are handed out as their LRU part");

inline xlru_item* item_of(xp_lruhashitem_t* it) { return reinterpret_cast<xlru_item*>(it); }

inline xp_key_data_pair_t* pair_of(xp_lruhashitem_t* it) { return reinterpret_cast<xp_key_data_pair_t*>(&it->key); }

// Tokens: the bucket in the low 31 bits; bit 31 only tells a write token.
inline int bucket_of_token(int lock) { return lock & kBucketBits; }
inline int write_token(int bucket) { return static_cast<int>(static_cast<unsigned>(bucket) | kWriteBit); }
inline int slot_of(const xp_xlruhash_t* self, int bucket) { return bucket % self->locksize; }

inline int hash_bucket(xp_xlruhash_t* self, const void* key)
{
    return static_cast<int>(self->lh.hasher(key, static_cast<unsigned>(self->lh.hashsize)));
}

class Guard {
public:
    explicit Guard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~Guard() { pthread_mutex_unlock(m_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    pthread_mutex_t* m_;
};

inline pthread_mutex_t* item_mutex(xp_xlruhash_t* self, const xp_lruhashitem_t* it)
{
    return &self->itemlocks[it->bucket % kItemLocks];
}

void count_add(xp_xlruhash_t* self, int delta)
{
    Guard g(&self->mutex);
    self->count += delta;
}

enum class Mode { None, Read, Write };

// Whole-table operations: none, read for XP_LOCK_READ, write for any other.
inline Mode table_mode(XP_XHASH_LOCK_TYPE t)
{
    return t == XP_LOCK_NONE ? Mode::None : t == XP_LOCK_READ ? Mode::Read : Mode::Write;
}

// The enumerator: read, write, or none for any other value.
inline Mode enum_mode(const xp_xlruhashenum_t* e)
{
    return e->locktype == XP_LOCK_READ ? Mode::Read : e->locktype == XP_LOCK_WRITE ? Mode::Write : Mode::None;
}

void lock_slot(xp_xlruhash_t* self, int bucket, Mode m)
{
    if (m == Mode::Read) xprwl_read_lock(&self->lock, slot_of(self, bucket));
    else if (m == Mode::Write) xprwl_write_lock(&self->lock, slot_of(self, bucket));
}

void unlock_slot(xp_xlruhash_t* self, int bucket, Mode m)
{
    if (m == Mode::Read) xprwl_read_unlock(&self->lock, slot_of(self, bucket));
    else if (m == Mode::Write) xprwl_write_unlock(&self->lock, slot_of(self, bucket));
}

void lock_list(xp_xlruhash_t* self, Mode m)
{
    if (m == Mode::Read) xprwl_read_lock(&self->lstlock, 0);
    else if (m == Mode::Write) xprwl_write_lock(&self->lstlock, 0);
}

void unlock_list(xp_xlruhash_t* self, Mode m)
{
    if (m == Mode::Read) xprwl_read_unlock(&self->lstlock, 0);
    else if (m == Mode::Write) xprwl_write_unlock(&self->lstlock, 0);
}

inline xp_lruhashitem_t* bucket_head(xp_xlruhash_t* self, int b) { return __xplh_bucket_head(&self->lh, b); }

// The unlocked emptiness test: heads are stored with relaxed atomic stores.
inline bool bucket_empty(xp_xlruhash_t* self, int b)
{
    xp_lruhashitem_t* head = bucket_head(self, b);
    return __XP_RELAXED_LOAD(head->h_next) == head;
}

// ---- Item states and references -------------------------------------------

// Under the item's bucket lock (or the list lock, or with the other threads
// excluded): see xlru_item.
inline bool is_live(xp_lruhashitem_t* it)
{
    xlru_item* x = item_of(it);
    return __atomic_load_n(&x->valid, __ATOMIC_RELAXED) && !__atomic_load_n(&x->deleted, __ATOMIC_RELAXED);
}

enum class State { Live, Deleted, Evicted };

State state_of(xp_xlruhash_t* self, xp_lruhashitem_t* it)
{
    Guard g(item_mutex(self, it));
    xlru_item* x = item_of(it);
    return x->deleted ? State::Deleted : x->valid ? State::Live : State::Evicted;
}

// Marks a live item deleted; false when it is no longer live (evicted
// meanwhile: it belongs to the diet then).
bool claim_for_deletion(xp_xlruhash_t* self, xp_lruhashitem_t* it)
{
    Guard g(item_mutex(self, it));
    xlru_item* x = item_of(it);
    if (!x->valid || x->deleted) return false;
    __atomic_store_n(&x->deleted, xp_true, __ATOMIC_RELAXED);
    return true;
}

// Marks an item evicted; false for a deleted item, which leaves the list only
// with its last reference.
bool claim_for_eviction(xp_xlruhash_t* self, xp_lruhashitem_t* it)
{
    Guard g(item_mutex(self, it));
    xlru_item* x = item_of(it);
    if (x->deleted) return false;
    __atomic_store_n(&x->valid, xp_false, __ATOMIC_RELAXED);
    return true;
}

// A reference for an enumerator that meets the item on the recency list.
// Deleted items are passed over: their last reference may already be gone,
// and a count never comes back from 0.
bool try_ref(xp_xlruhash_t* self, xp_lruhashitem_t* it)
{
    Guard g(item_mutex(self, it));
    xlru_item* x = item_of(it);
    if (x->deleted) return false;
    x->refcnt++;
    return true;
}

// True when that was the last reference: the caller then unlinks the item
// from the recency list if it is on it and frees it.
bool drop_ref(xp_xlruhash_t* self, xp_lruhashitem_t* it)
{
    Guard g(item_mutex(self, it));
    return --item_of(it)->refcnt == 0;
}

void unlink_from_list(xp_lruhashitem_t* it)
{
    if (!it->l_prev) return;
    __xplh_unlink_from_list(it);
    it->l_prev = nullptr;
}

// The item memory first, then the key and data.
void free_item(xp_xlruhash_t* self, xp_lruhashitem_t* it)
{
    void* key = it->key;
    void* data = it->data;
    std::free(item_of(it));
    if (self->lh.freekey) self->lh.freekey(key);
    if (self->lh.freedata) self->lh.freedata(data);
}

// A last reference of an item that may still be listed, taking the list
// write lock to unlink it.
void finish_with_list_lock(xp_xlruhash_t* self, xp_lruhashitem_t* it)
{
    xprwl_write_lock(&self->lstlock, 0);
    unlink_from_list(it);
    xprwl_write_unlock(&self->lstlock, 0);
    free_item(self, it);
}

// Drops a reference while the caller holds the list write lock (or excludes
// every other thread).
void drop_list_held(xp_xlruhash_t* self, xp_lruhashitem_t* it)
{
    if (!drop_ref(self, it)) return;
    unlink_from_list(it);
    free_item(self, it);
}

// Takes a claimed item out of its bucket (the caller holds the slot's write
// lock) and out of the count.
void unlink_deleted(xp_xlruhash_t* self, xp_lruhashitem_t* it)
{
    __xplh_unlink_from_bucket(it);
    it->h_prev = nullptr;
    count_add(self, -1);
}

// ---- Lookup, insertion, eviction ----------------------------------------------

xp_lruhashitem_t* find_live_from(xp_xlruhash_t* self, xp_lruhashitem_t* from, xp_lruhashitem_t* head,
                                 const void* key)
{
    xp_hash_comprfn_t compr = self->lh.compr;
    for (xp_lruhashitem_t* it = from; it != head; it = it->h_next)
        if (same_key(compr, key, it->key) && is_live(it)) return it;
    return nullptr;
}

inline xp_lruhashitem_t* find_live(xp_xlruhash_t* self, int b, const void* key)
{
    xp_lruhashitem_t* head = bucket_head(self, b);
    return find_live_from(self, head->h_next, head, key);
}

void mark_recently_used(xp_xlruhash_t* self, xp_lruhashitem_t* it)
{
    xprwl_write_lock(&self->lstlock, 0);
    // Evicted since it was found: it is on the trash list and stays there.
    if (it->l_prev) {
        __xplh_unlink_from_list(it);
        __xplh_add_item_to_list(&self->lh, it);
    }
    xprwl_write_unlock(&self->lstlock, 0);
}

// Under the list write lock, right after an insertion: evicts least recently
// used live items until no more than capacity are left. Deleted items still
// listed (held by an enumerator) are not counted and stay where they are.
void shrink(xp_xlruhash_t* self)
{
    int n;
    {
        Guard g(&self->mutex);
        n = self->count;
    }
    const int capacity = self->lh.capacity;
    if (n <= capacity) return;
    xp_lruhashitem_t* head = __xplh_list_head(&self->lh);
    xp_lruhashitem_t* run = nullptr;
    xp_lruhashitem_t** tail = &run;
    int evicted = 0;
    for (xp_lruhashitem_t* it = head->l_next; it != head && capacity < n;) {
        xp_lruhashitem_t* next = it->l_next;
        if (claim_for_eviction(self, it)) {
            unlink_from_list(it);
            *tail = it;
            tail = &it->l_next;
            n--;
            evicted++;
        }
        it = next;
    }
    if (evicted == 0) return;
    *tail = self->trashes;
    self->trashes = run;
    count_add(self, -evicted);
}

// Links a new item into bucket b (the caller holds its slot's write lock),
// then lists, counts and shrinks under the list write lock.
xp_lruhashitem_t* insert_new(xp_xlruhash_t* self, int b, const void* key, const void* data)
{
    auto* x = static_cast<xlru_item*>(std::malloc(sizeof(xlru_item)));
    if (!x) XP_OUT_OF_MEMORY();
    x->refcnt = 1;
    x->valid = xp_true;
    x->deleted = xp_false;
    xp_lruhashitem_t* it = &x->li;
    it->key = xp_chained::stored(self->lh.dupkey, key);
    it->data = xp_chained::stored(self->lh.dupdata, data);
    it->l_prev = nullptr;
    it->l_next = nullptr;
    __xplh_add_item_to_bucket(&self->lh, it, b);
    xprwl_write_lock(&self->lstlock, 0);
    __xplh_add_item_to_list(&self->lh, it);
    count_add(self, 1);
    shrink(self);
    xprwl_write_unlock(&self->lstlock, 0);
    return it;
}

xp_bool common_insert(xp_xlruhash_t* self, const void* key, const void* data, int lock, __OPERATION op)
{
    int b = bucket_of_token(lock);
    xp_lruhashitem_t* it = find_live(self, b, key);
    if (it) {
        if (op == __OPERATION_PUT) return xp_false;
        xp_hash_common::replace_pair(&it->key, &it->data, key, data, self->lh.dupkey, self->lh.freekey,
                                     self->lh.dupdata, self->lh.freedata);
        return xp_true;
    }
    if (op == __OPERATION_REPLACE) return xp_false;
    insert_new(self, b, key, data);
    return xp_true;
}

template <__OPERATION Op>
xp_lruhashitem_t* lookup(xp_xlruhash_t* self, const void* key, int lock)
{
    xp_lruhashitem_t* it = find_live(self, bucket_of_token(lock), key);
    if (Op == __OPERATION_GET && it) mark_recently_used(self, it);
    return it;
}

template <__OPERATION Op>
int lookup_all(xp_xlruhash_t* self, const void* key, xp_array_t* rv, int lock)
{
    xp_lruhashitem_t* head = bucket_head(self, bucket_of_token(lock));
    int n = 0;
    for (xp_lruhashitem_t* it = head->h_next; it != head; it = it->h_next) {
        if (!same_key(self->lh.compr, key, it->key) || !is_live(it)) continue;
        n++;
        if (Op == __OPERATION_GET) mark_recently_used(self, it);
        if (rv) xpar_add(rv, it->data);
    }
    return n;
}

template <__OPERATION Op>
xp_bool lookup_first(xp_xlruhash_t* self, const void* key, xp_lruhash_keyenum_t* ctx, void** data, int lock)
{
    int b = bucket_of_token(lock);
    xp_lruhashitem_t* it = find_live(self, b, key);
    if (!it) return xp_false;
    if (Op == __OPERATION_GET) mark_recently_used(self, it);
    *data = it->data;
    if (ctx) {
        ctx->key = key;
        ctx->item = it->h_next;
        ctx->head = bucket_head(self, b);
    }
    return xp_true;
}

template <__OPERATION Op>
xp_bool lookup_next(xp_xlruhash_t* self, xp_lruhash_keyenum_t* ctx, void** data)
{
    xp_lruhashitem_t* it = find_live_from(self, ctx->item, ctx->head, ctx->key);
    if (!it) return xp_false;
    if (Op == __OPERATION_GET) mark_recently_used(self, it);
    *data = it->data;
    ctx->item = it->h_next;
    return xp_true;
}

// ---- Enumerator helpers ---------------------------------------------------------

// Drops the enumerator's reference. A last reference of a listed item needs
// the list write lock to unlink it: held in WRITE mode, needless in NONE
// mode; in READ mode the item is handed back, to be released once the read
// lock is let go (items leave the list only under the write lock).
xp_lruhashitem_t* enum_drop(xp_xlruhashenum_t* e, xp_lruhashitem_t* it)
{
    xp_xlruhash_t* self = e->xlh;
    if (!drop_ref(self, it)) return nullptr;
    if (enum_mode(e) == Mode::Read && it->l_prev) return it;
    unlink_from_list(it);
    free_item(self, it);
    return nullptr;
}

}  // namespace

// ---- Lifecycle ---------------------------------------------------------------

void xp_init_xlruhash(xp_xlruhash_t* self, int locksize, enum XP_RWLK_TYPE lktype, int capacity, int hashsize,
                      xp_hash_hashfn_t hasher, xp_hash_comprfn_t compr, xp_hash_dupfn_t dupkey,
                      xp_hash_freefn_t freekey, xp_hash_dupfn_t dupdata, xp_hash_freefn_t freedata)
{
    xp_init_lruhash(&self->lh, capacity, hashsize, hasher, compr, dupkey, freekey, dupdata, freedata);
    self->locksize = locksize;
    xp_init_rwlock(&self->lock, locksize, lktype);
    xp_init_rwlock(&self->lstlock, 1, lktype);
    pthread_mutex_init(&self->mutex, nullptr);
    self->itemlocks = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t) * kItemLocks));
    if (!self->itemlocks) XP_OUT_OF_MEMORY();
    for (int i = 0; i < kItemLocks; i++) pthread_mutex_init(&self->itemlocks[i], nullptr);
    self->count = 0;
    self->trashes = nullptr;
}

xp_xlruhash_t* xp_create_xlruhash(int locksize, enum XP_RWLK_TYPE lktype, int capacity, int hashsize,
                                  xp_hash_hashfn_t hasher, xp_hash_comprfn_t compr, xp_hash_dupfn_t dupkey,
                                  xp_hash_freefn_t freekey, xp_hash_dupfn_t dupdata, xp_hash_freefn_t freedata)
{
    auto* self = static_cast<xp_xlruhash_t*>(std::malloc(sizeof(xp_xlruhash_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_xlruhash(self, locksize, lktype, capacity, hashsize, hasher, compr, dupkey, freekey, dupdata,
                     freedata);
    return self;
}

void xp_close_xlruhash(xp_xlruhash_t* self)
{
    // With no enumerator open every item held, live or evicted, is in a
    // bucket, and the table's is its only reference.
    for (int b = 0; b < self->lh.hashsize; b++) {
        xp_lruhashitem_t* head = bucket_head(self, b);
        for (xp_lruhashitem_t* it = head->h_next; it != head;) {
            xp_lruhashitem_t* next = it->h_next;
            free_item(self, it);
            it = next;
        }
        __XP_RELAXED_STORE(head->h_prev, head);
        __XP_RELAXED_STORE(head->h_next, head);
    }
    self->trashes = nullptr;
    self->count = 0;
    xp_close_lruhash(&self->lh);
    xp_close_rwlock(&self->lstlock);
    xp_close_rwlock(&self->lock);
    pthread_mutex_destroy(&self->mutex);
    for (int i = 0; i < kItemLocks; i++) pthread_mutex_destroy(&self->itemlocks[i]);
    std::free(self->itemlocks);
    self->itemlocks = nullptr;
}

void xp_destroy_xlruhash(xp_xlruhash_t* self)
{
    xp_close_xlruhash(self);
    std::free(self);
}

// ---- Locks ---------------------------------------------------------------------

int xpxlh_read_lock(xp_xlruhash_t* self, const void* key)
{
    return xpxlh_read_lock_by_nr(self, hash_bucket(self, key));
}

int xpxlh_write_lock(xp_xlruhash_t* self, const void* key)
{
    return xpxlh_write_lock_by_nr(self, hash_bucket(self, key));
}

void xpxlh_read_unlock(xp_xlruhash_t* self, int lock)
{
    xprwl_read_unlock(&self->lock, slot_of(self, bucket_of_token(lock)));
}

void xpxlh_write_unlock(xp_xlruhash_t* self, int lock)
{
    xprwl_write_unlock(&self->lock, slot_of(self, bucket_of_token(lock)));
}

int xpxlh_read_lock_by_nr(xp_xlruhash_t* self, int lock)
{
    int b = bucket_of_token(lock);
    xprwl_read_lock(&self->lock, slot_of(self, b));
    return b;
}

int xpxlh_write_lock_by_nr(xp_xlruhash_t* self, int lock)
{
    int b = bucket_of_token(lock);
    xprwl_write_lock(&self->lock, slot_of(self, b));
    return write_token(b);
}

namespace {

struct KeySlot {
    xp_xlruhash_t* self;
    unsigned operator()(const void* key) const
    {
        return self->lh.hasher(key, static_cast<unsigned>(self->lh.hashsize)) %
               static_cast<unsigned>(self->locksize);
    }
};

}  // namespace

void xpxlh_read_locks(xp_xlruhash_t* self, xp_array_t* keys, xp_array_t* locks)
{
    xp_slot_locks::lock_keys(&self->lock, keys, locks, KeySlot{self}, xprwl_read_lock, 0);
}

void xpxlh_write_locks(xp_xlruhash_t* self, xp_array_t* keys, xp_array_t* locks)
{
    xp_slot_locks::lock_keys(&self->lock, keys, locks, KeySlot{self}, xprwl_write_lock, kWriteBit);
}

void xpxlh_read_unlocks(xp_xlruhash_t* self, xp_array_t* locks)
{
    xp_slot_locks::unlock_keys(&self->lock, locks, xprwl_read_unlock, kBucketBits);
}

void xpxlh_write_unlocks(xp_xlruhash_t* self, xp_array_t* locks)
{
    xp_slot_locks::unlock_keys(&self->lock, locks, xprwl_write_unlock, kBucketBits);
}

// ---- Data operations -----------------------------------------------------------

xp_bool xpxlh_put(xp_xlruhash_t* self, const void* key, const void* data, int lock)
{
    return common_insert(self, key, data, lock, __OPERATION_PUT);
}

void xpxlh_update(xp_xlruhash_t* self, const void* key, const void* data, int lock)
{
    common_insert(self, key, data, lock, __OPERATION_UPDATE);
}

xp_bool xpxlh_replace(xp_xlruhash_t* self, const void* key, const void* data, int lock)
{
    return common_insert(self, key, data, lock, __OPERATION_REPLACE);
}

void xpxlh_add(xp_xlruhash_t* self, const void* key, const void* data, int lock)
{
    insert_new(self, bucket_of_token(lock), key, data);
}

xp_key_data_pair_t* xpxlh_new_pair(xp_xlruhash_t* self, const void* key, const void* data, xp_bool* created,
                                   int lock)
{
    int b = bucket_of_token(lock);
    xp_lruhashitem_t* it = find_live(self, b, key);
    if (created) *created = it ? xp_false : xp_true;
    if (it) mark_recently_used(self, it);
    else it = insert_new(self, b, key, data);
    return pair_of(it);
}

void* xpxlh_new(xp_xlruhash_t* self, const void* key, const void* data, xp_bool* created, int lock)
{
    return const_cast<void*>(xpxlh_new_pair(self, key, data, created, lock)->data);
}

xp_bool xpxlh_del(xp_xlruhash_t* self, const void* key, int lock)
{
    xp_lruhashitem_t* head = bucket_head(self, bucket_of_token(lock));
    for (xp_lruhashitem_t* it = head->h_next; it != head; it = it->h_next) {
        if (!same_key(self->lh.compr, key, it->key) || !claim_for_deletion(self, it)) continue;
        unlink_deleted(self, it);
        if (drop_ref(self, it)) finish_with_list_lock(self, it);
        return xp_true;
    }
    return xp_false;
}

int xpxlh_del_all(xp_xlruhash_t* self, const void* key, int lock)
{
    // Matches leave the bucket first and lose the table's reference after
    // the walk: the key may be one of their own stored keys, which must stay
    // readable for the comparisons that follow.
    xp_lruhashitem_t* head = bucket_head(self, bucket_of_token(lock));
    xp_lruhashitem_t* doomed = nullptr;
    xp_lruhashitem_t** tail = &doomed;
    int n = 0;
    for (xp_lruhashitem_t* it = head->h_next; it != head;) {
        xp_lruhashitem_t* next = it->h_next;
        if (same_key(self->lh.compr, key, it->key) && claim_for_deletion(self, it)) {
            unlink_deleted(self, it);
            *tail = it;
            tail = &it->h_next;
            n++;
        }
        it = next;
    }
    *tail = nullptr;
    while (doomed) {
        xp_lruhashitem_t* next = doomed->h_next;
        if (drop_ref(self, doomed)) finish_with_list_lock(self, doomed);
        doomed = next;
    }
    return n;
}

xp_key_data_pair_t* xpxlh_get_pair(xp_xlruhash_t* self, const void* key, int lock)
{
    xp_lruhashitem_t* it = lookup<__OPERATION_GET>(self, key, lock);
    return it ? pair_of(it) : nullptr;
}

xp_key_data_pair_t* xpxlh_peek_pair(xp_xlruhash_t* self, const void* key, int lock)
{
    xp_lruhashitem_t* it = lookup<__OPERATION_PEEK>(self, key, lock);
    return it ? pair_of(it) : nullptr;
}

void* xpxlh_get(xp_xlruhash_t* self, const void* key, int lock)
{
    xp_lruhashitem_t* it = lookup<__OPERATION_GET>(self, key, lock);
    return it ? it->data : nullptr;
}

void* xpxlh_peek(xp_xlruhash_t* self, const void* key, int lock)
{
    xp_lruhashitem_t* it = lookup<__OPERATION_PEEK>(self, key, lock);
    return it ? it->data : nullptr;
}

int xpxlh_get_all(xp_xlruhash_t* self, const void* key, xp_array_t* rv, int lock)
{
    return lookup_all<__OPERATION_GET>(self, key, rv, lock);
}

int xpxlh_peek_all(xp_xlruhash_t* self, const void* key, xp_array_t* rv, int lock)
{
    return lookup_all<__OPERATION_PEEK>(self, key, rv, lock);
}

xp_bool xpxlh_get_first(xp_xlruhash_t* self, const void* key, xp_lruhash_keyenum_t* ctx, void** data, int lock)
{
    return lookup_first<__OPERATION_GET>(self, key, ctx, data, lock);
}

xp_bool xpxlh_peek_first(xp_xlruhash_t* self, const void* key, xp_lruhash_keyenum_t* ctx, void** data, int lock)
{
    return lookup_first<__OPERATION_PEEK>(self, key, ctx, data, lock);
}

xp_bool xpxlh_get_next(xp_xlruhash_t* self, xp_lruhash_keyenum_t* ctx, void** data)
{
    return lookup_next<__OPERATION_GET>(self, ctx, data);
}

xp_bool xpxlh_peek_next(xp_xlruhash_t* self, xp_lruhash_keyenum_t* ctx, void** data)
{
    return lookup_next<__OPERATION_PEEK>(self, ctx, data);
}

xp_bool xpxlh_contains(xp_xlruhash_t* self, const void* key, int lock)
{
    return lookup<__OPERATION_PEEK>(self, key, lock) ? xp_true : xp_false;
}

int xpxlh_count(xp_xlruhash_t* self)
{
    Guard g(&self->mutex);
    return self->count;
}

// ---- Whole-table operations ----------------------------------------------------

void xpxlh_diet(xp_xlruhash_t* self)
{
    xprwl_write_lock(&self->lstlock, 0);
    xp_lruhashitem_t* it = self->trashes;
    self->trashes = nullptr;
    xprwl_write_unlock(&self->lstlock, 0);
    while (it) {
        // Nobody else reaches the taken items through l_next any more.
        xp_lruhashitem_t* next = it->l_next;
        int b = it->bucket;
        xprwl_write_lock(&self->lock, slot_of(self, b));
        // Only the reference of an item this diet unlinks is the table's to
        // drop. An enumerator may still hold one: it frees the item then.
        if (it->h_prev) {
            __xplh_unlink_from_bucket(it);
            it->h_prev = nullptr;
            if (drop_ref(self, it)) free_item(self, it);
        }
        xprwl_write_unlock(&self->lock, slot_of(self, b));
        it = next;
    }
}

void xpxlh_clear(xp_xlruhash_t* self, XP_XHASH_LOCK_TYPE locktype)
{
    Mode m = locktype == XP_LOCK_NONE ? Mode::None : Mode::Write;
    for (int b = 0; b < self->lh.hashsize; b++) {
        lock_slot(self, b, m);
        lock_list(self, m);
        xp_lruhashitem_t* head = bucket_head(self, b);
        for (xp_lruhashitem_t* it = head->h_next; it != head;) {
            xp_lruhashitem_t* next = it->h_next;
            // Live items only; evicted ones stay for the diet below.
            if (claim_for_deletion(self, it)) {
                unlink_deleted(self, it);
                drop_list_held(self, it);
            }
            it = next;
        }
        unlock_list(self, m);
        unlock_slot(self, b, m);
    }
    xpxlh_diet(self);
}

void xpxlh_reset(xp_xlruhash_t* self, XP_XHASH_LOCK_TYPE locktype) { xpxlh_clear(self, locktype); }

int xpxlh_enumerate_ex(xp_xlruhash_t* self, xp_hash_viewfn_t visit, void* param, int start, int end,
                       XP_XHASH_LOCK_TYPE locktype)
{
    Mode m = table_mode(locktype);
    int count = 0;
    int last = xp_min2(end, self->lh.hashsize);
    for (int b = xp_max2(start, 0); b < last; b++) {
        if (bucket_empty(self, b)) continue;
        lock_slot(self, b, m);
        lock_list(self, m);
        xp_lruhashitem_t* head = bucket_head(self, b);
        for (xp_lruhashitem_t* it = head->h_next; it != head; it = it->h_next) {
            if (!is_live(it)) continue;
            if (!visit(param, pair_of(it))) {
                unlock_list(self, m);
                unlock_slot(self, b, m);
                return count;
            }
            count++;
        }
        unlock_list(self, m);
        unlock_slot(self, b, m);
    }
    return count;
}

int xpxlh_enumerate(xp_xlruhash_t* self, xp_hash_viewfn_t visit, void* param, XP_XHASH_LOCK_TYPE locktype)
{
    return xpxlh_enumerate_ex(self, visit, param, 0, self->lh.hashsize, locktype);
}

void xpxlh_statistic(xp_xlruhash_t* self, double* mean, double* variance, XP_XHASH_LOCK_TYPE locktype)
{
    *mean = 0.0;
    *variance = 0.0;
    if (xpxlh_count(self) == 0) return;
    Mode m = locktype == XP_LOCK_NONE ? Mode::None : Mode::Read;
    double sum = 0.0, sumsq = 0.0;
    int n = 0;
    for (int b = 0; b < self->lh.hashsize; b++) {
        if (bucket_empty(self, b)) continue;
        lock_slot(self, b, m);
        xp_lruhashitem_t* head = bucket_head(self, b);
        uint32_t j = 0;
        for (xp_lruhashitem_t* it = head->h_next; it != head; it = it->h_next) {
            j++;  // evicted items take a depth too
            if (!is_live(it)) continue;
            sum += j;
            sumsq += j * j;
            n++;
        }
        unlock_slot(self, b, m);
    }
    // The table may have emptied during the walk: no live item met gives 0
    // and 0 rather than NaN.
    if (n == 0) return;
    *mean = sum / n;
    *variance = sumsq / n - *mean * *mean;
}

// ---- LRU-order enumerator -------------------------------------------------------

void xp_init_xlruhashenum(xp_xlruhashenum_t* self, xp_xlruhash_t* xlh, XP_XHASH_LOCK_TYPE locktype)
{
    self->xlh = xlh;
    self->head = __xplh_list_head(&xlh->lh);
    self->cur = self->head;
    self->locktype = locktype;
    lock_list(xlh, enum_mode(self));
}

xp_xlruhashenum_t* xp_create_xlruhashenum(xp_xlruhash_t* xlh, XP_XHASH_LOCK_TYPE locktype)
{
    auto* self = static_cast<xp_xlruhashenum_t*>(std::malloc(sizeof(xp_xlruhashenum_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_xlruhashenum(self, xlh, locktype);
    return self;
}

xp_bool xpxlhe_next(xp_xlruhashenum_t* self)
{
    xp_xlruhash_t* t = self->xlh;
    xp_lruhashitem_t* head = self->head;
    Mode m = enum_mode(self);
    for (;;) {
        xp_lruhashitem_t* it = self->cur->l_next;
        while (it != head && !try_ref(t, it)) it = it->l_next;
        if (it == head) return xp_false;
        xp_lruhashitem_t* prev = self->cur;
        // Both buckets are read before prev's reference goes: that may free
        // prev.
        const int pb = prev->bucket, cb = it->bucket;
        self->cur = it;
        xp_lruhashitem_t* pending = prev != head ? enum_drop(self, prev) : nullptr;
        if (pb == cb && !pending) return xp_true;

        // The list lock goes before slot locks change (lock order). Until it
        // is back, only the reference keeps the new item alive: it may be
        // evicted, deleted, or evicted and dieted meanwhile.
        unlock_list(t, m);
        if (pending) finish_with_list_lock(t, pending);
        if (pb != cb) {
            if (pb >= 0) unlock_slot(t, pb, m);
            BUCKET_CHANGE_PAUSE(self);
            lock_slot(t, cb, m);
        }
        lock_list(t, m);

        switch (state_of(t, it)) {
        case State::Live:
            return xp_true;
        case State::Deleted:
            // Still listed (the reference keeps it there): step over it.
            continue;
        case State::Evicted:
            // Off the list, its l_next leads into the trash list: drop it
            // and go on from the least recent end.
            if (drop_ref(t, it)) free_item(t, it);
            unlock_slot(t, cb, m);
            self->cur = head;
            continue;
        }
    }
}

xp_bool xpxlhe_del(xp_xlruhashenum_t* self)
{
    xp_lruhashitem_t* it = self->cur;
    if (it == self->head) return xp_false;
    xp_xlruhash_t* t = self->xlh;
    if (claim_for_deletion(t, it)) {
        unlink_deleted(t, it);
        // Never the last reference: the enumerator's keeps the item listed
        // until xpxlhe_next steps off it.
        drop_ref(t, it);
    }
    return xpxlhe_next(self);
}

void xp_close_xlruhashenum(xp_xlruhashenum_t* self)
{
    xp_xlruhash_t* t = self->xlh;
    Mode m = enum_mode(self);
    xp_lruhashitem_t* it = self->cur;
    // The bucket is read before the reference goes: that may free the item.
    const int cb = it->bucket;
    xp_lruhashitem_t* pending = it != self->head ? enum_drop(self, it) : nullptr;
    unlock_list(t, m);
    if (pending) finish_with_list_lock(t, pending);
    if (cb >= 0) unlock_slot(t, cb, m);
    self->cur = self->head;
}

void xp_destroy_xlruhashenum(xp_xlruhashenum_t* self)
{
    xp_close_xlruhashenum(self);
    std::free(self);
}
