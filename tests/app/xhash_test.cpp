// The lock-striped hash table: tokens and slot arrays, the data operations
// under a held lock, the whole-table operations and the enumerator in each
// lock mode, and real threads moving amounts between overlapping key sets or
// owning disjoint key ranges checked against std::unordered_map models.
#include "app/xhash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/owned_strings.h"
#include "support/watchdog.h"

namespace {

using xptest::Owners;
using xptest::Watchdog;

// Keys are decimal texts whose bucket is their value mod hashsize, so tests
// choose buckets.
unsigned number_hash(const void* key, unsigned hashsize)
{
    // Parses the key text as a base-10 number and reduces it mod hashsize, so "40" in a 17-bucket
    // table lands in bucket 6. Text with no leading digits parses to 0 and lands in bucket 0.
    return static_cast<unsigned>(std::strtoul(static_cast<const char*>(key), nullptr, 10)) % hashsize;
}

// Thread-safe ownership hooks for the threaded tests: heap copies of
// strings and a count of the live ones (the address sanitizer catches double
// frees and leaks).
std::atomic<int> live_copies{0};
// The counter is atomic because the threaded tests run table operations on several threads, and
// each of them may call these hooks at the same time.
void* dup_str(const void* p)
{
    live_copies++;
    return strdup(static_cast<const char*>(p));
}
// Mirror of dup_str: once a test ends, live_copies back at its starting value means every copy was
// freed.
void free_str(void* p)
{
    live_copies--;
    std::free(p);
}

// Small integers travel through the void* data field unchanged, so tests store amounts and indices
// without allocating; as_int(as_data(v)) == v.
void* as_data(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t as_int(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Owns one table for a scope: built in the constructor and closed in the destructor, so a failing
// EXPECT cannot skip the close. The defaults are number_hash, natural locks and no dup or free
// hooks.
struct Table {
    xp_xhashtable_t t;
    Table(int locksize, int hashsize, xp_hash_hashfn_t hash = number_hash, XP_RWLK_TYPE kind = XP_RWLK_NATURAL,
          xp_hash_dupfn_t dk = nullptr, xp_hash_freefn_t fk = nullptr, xp_hash_dupfn_t dd = nullptr,
          xp_hash_freefn_t fd = nullptr)
    {
        // Argument order: locksize, lock kind, hashsize, hash, an unnamed nullptr, then key
        // dup/free and data dup/free.
        xp_init_xhashtable(&t, locksize, kind, hashsize, hash, nullptr, dk, fk, dd, fd);
    }
    ~Table() { xp_close_xhashtable(&t); }
    // Overloading unary & lets tests write &t wherever the C API wants an xp_xhashtable_t*. The
    // wrapper's own address is then reachable only through std::addressof.
    xp_xhashtable_t* operator&() { return &t; }
};

struct SlotCounts {
    int readers, writing, writers_waiting, readers_waiting;
};

// Reads all four counters under the lock's internal mutex, so they form one snapshot even while
// other threads take or wait on the slot. The caller passes a slot (bucket mod locksize), not a
// bucket.
SlotCounts slot_counts(xp_xhashtable_t* t, int slot)
{
    xp_rwlock_t* l = &t->lock;
    pthread_mutex_lock(&l->mutex);
    SlotCounts c{l->pReaders[slot], l->pWriting[slot], l->pWritingWaiters[slot], l->pReadingWaiters[slot]};
    pthread_mutex_unlock(&l->mutex);
    return c;
}

// No slot held or awaited: what every operation must leave behind.
void expect_no_lock_held(xp_xhashtable_t* t)
{
    // A nonzero sum on any slot fails and names that slot.
    for (int s = 0; s < t->locksize; s++) {
        SlotCounts c = slot_counts(t, s);
        EXPECT_EQ(c.readers + c.writing + c.writers_waiting + c.readers_waiting, 0) << "slot " << s;
    }
}

std::vector<intptr_t> array_ints(const xp_array_t* a)
{
    std::vector<intptr_t> v;
    for (int i = 0; i < a->cnt; i++) v.push_back(as_int(a->items[i]));
    return v;
}

TEST(Xhash, TokenIsTheBucketAndNegativeMeansHashTheKey)
{
    Table t(4, 17);
    // The token is the bucket, 40 mod 17 = 6. The write lock lands on slot 6 mod 4 = 2.
    int tok = xpxht_write_lock(&t, "40");
    EXPECT_EQ(tok, 40 % 17);
    EXPECT_EQ(slot_counts(&t, tok % 4).writing, 1);
    EXPECT_TRUE(xpxht_put(&t, "40", as_data(7), tok));
    EXPECT_EQ(as_int(xpxht_get(&t, "40", tok)), 7);
    // Token -1 makes get hash the key itself; bucket 6's slot is already held.
    EXPECT_EQ(as_int(xpxht_get(&t, "40", -1)), 7);
    xpxht_write_unlock(&t, tok);
    // The number is taken as a bucket: slot 13 mod 4 = 1 gets the reader, and 13 comes back as the
    // token.
    EXPECT_EQ(xpxht_read_lock_by_nr(&t, 13), 13);
    EXPECT_EQ(slot_counts(&t, 1).readers, 1);
    xpxht_read_unlock(&t, 13);
    expect_no_lock_held(&t);
}

TEST(Xhash, MultiKeyLocksTakeEachSlotOnceAscending)
{
    Table t(4, 17);
    xp_array_t keys, locks;
    xp_init_array(&keys, 4, nullptr, nullptr);
    xp_init_array(&locks, 4, nullptr, nullptr);
    // Buckets 9, 2, 13 and 9 again: slots 1, 2, 1, 1.
    for (const char* k : {"9", "2", "13", "26"}) xpar_add(&keys, k);
    // The locks array receives slot numbers, ascending and without duplicates, so three keys on
    // slot 1 give one entry.
    xpxht_write_locks(&t, &keys, &locks);
    EXPECT_EQ(array_ints(&locks), (std::vector<intptr_t>{1, 2}));
    EXPECT_EQ(slot_counts(&t, 1).writing, 1);
    EXPECT_EQ(slot_counts(&t, 2).writing, 1);
    EXPECT_EQ(slot_counts(&t, 0).writing + slot_counts(&t, 3).writing, 0);
    // Token -1 for each add, because the held slots are recorded in the locks array, not in
    // per-key tokens. Data i makes "26", the fourth key, carry 3.
    for (int i = 0; i < keys.cnt; i++) xpxht_add(&t, keys.items[i], as_data(i), -1);
    xpxht_write_unlocks(&t, &locks);
    // Unlocking empties the locks array, so it can be reused for the read locks below.
    EXPECT_EQ(locks.cnt, 0);
    expect_no_lock_held(&t);

    xpxht_read_locks(&t, &keys, &locks);
    // Slot 1 backs three keys yet has one reader: shared slots are read-locked once too.
    EXPECT_EQ(slot_counts(&t, 1).readers, 1);
    EXPECT_EQ(as_int(xpxht_get(&t, "26", -1)), 3);
    xpxht_read_unlocks(&t, &locks);
    expect_no_lock_held(&t);
    xp_close_array(&keys);
    xp_close_array(&locks);
}

TEST(Xhash, InsertForms)
{
    Owners o;
    {
    // Default hash (nullptr), three slots over 11 buckets, fair locks, and hooks that log every
    // dup and free.
    Table t(3, 11, nullptr, XP_RWLK_FAIR, Owners::dup_key, Owners::free_key, Owners::dup_data, Owners::free_data);
    int tok = xpxht_write_lock(&t, "k");
    // replace on an absent key returns false and inserts nothing.
    EXPECT_FALSE(xpxht_replace(&t, "k", "v0", tok));
    EXPECT_EQ(xpxht_count(&t), 0);
    EXPECT_TRUE(xpxht_put(&t, "k", "v1", tok));
    o.log.clear();
    // put on a present key fails before copying anything, so the cleared log stays empty.
    EXPECT_FALSE(xpxht_put(&t, "k", "v2", tok));
    EXPECT_TRUE(o.log.empty());
    // update copies the new key and data first, then frees the old key and data, in the logged
    // order.
    xpxht_update(&t, "k", "v3", tok);
    EXPECT_EQ(o.log, (std::vector<std::string>{"dupkey:k", "dupdata:v3", "freekey:k", "freedata:v1"}));
    EXPECT_TRUE(xpxht_replace(&t, "k", "v4", tok));
    EXPECT_STREQ(static_cast<const char*>(xpxht_get(&t, "k", -1)), "v4");

    xp_bool created = xp_false;
    xp_key_data_pair_t* p = xpxht_new_pair(&t, "n", "d1", &created, tok == 0 ? 1 : -1);
    EXPECT_TRUE(created);
    EXPECT_STREQ(static_cast<const char*>(p->data), "d1");
    // With "n" present, new keeps the stored data and returns "d1".
    EXPECT_STREQ(static_cast<const char*>(xpxht_new(&t, "n", "d2", &created, -1)), "d1");
    EXPECT_FALSE(created);
    EXPECT_EQ(xpxht_get_pair(&t, "n", -1), p);
    EXPECT_TRUE(xpxht_contains(&t, "n", -1));
    EXPECT_EQ(xpxht_count(&t), 2);
    EXPECT_TRUE(xpxht_del(&t, "n", -1));
    EXPECT_FALSE(xpxht_del(&t, "n", -1));
    EXPECT_FALSE(xpxht_contains(&t, "n", -1));
    EXPECT_EQ(xpxht_get_pair(&t, "n", -1), nullptr);
    EXPECT_EQ(xpxht_count(&t), 1);
    xpxht_write_unlock(&t, tok);
    }
    // Closing the table at the end of the block freed every key and data copy exactly once.
    EXPECT_TRUE(o.keys.live.empty());
    EXPECT_TRUE(o.data.live.empty());
    EXPECT_EQ(o.keys.bad_frees + o.data.bad_frees, 0);
}

TEST(Xhash, EqualKeysAccumulateNewestFirst)
{
    // With seven buckets, "5" and "12" share bucket 5 and so one chain.
    Table t(2, 7);
    int before = 0;
    int tok = xpxht_write_lock(&t, "5");
    xpxht_add(&t, "12", as_data(9), -1);  // same bucket, other key
    before = xpxht_count(&t);
    // add never replaces, so three items of key "5" now sit in one chain.
    for (intptr_t v : {1, 2, 3}) xpxht_add(&t, "5", as_data(v), tok);
    EXPECT_EQ(as_int(xpxht_get(&t, "5", tok)), 3);
    xp_array_t rv;
    xp_init_array(&rv, 2, nullptr, nullptr);
    // get_all returns the match count and fills rv newest first, passing over "12" in the same
    // chain.
    EXPECT_EQ(xpxht_get_all(&t, "5", &rv, tok), 3);
    EXPECT_EQ(array_ints(&rv), (std::vector<intptr_t>{3, 2, 1}));
    xp_close_array(&rv);

    std::vector<intptr_t> walk;
    xp_hashkeyenum_t ctx;
    void* d = nullptr;
    for (xp_bool ok = xpxht_get_first(&t, "5", &ctx, &d, -1); ok; ok = xpxht_get_next(&t, &ctx, &d))
        walk.push_back(as_int(d));
    EXPECT_EQ(walk, (std::vector<intptr_t>{3, 2, 1}));
    // "19" also hashes to bucket 5, but no key matches, so the walk starts false.
    EXPECT_FALSE(xpxht_get_first(&t, "19", &ctx, &d, -1));

    // del_all removes the three matches and leaves "12", bringing the count back to before.
    EXPECT_EQ(xpxht_del_all(&t, "5", tok), 3);
    EXPECT_EQ(xpxht_count(&t), before);
    EXPECT_EQ(as_int(xpxht_get(&t, "12", tok)), 9);
    xpxht_write_unlock(&t, tok);
}

// A reader holding slot 1 lets clear with XP_LOCK_READ go no further than
// that slot: clearing takes write locks.
TEST(Xhash, ClearTakesWriteLocksAndNoneWhenEmpty)
{
    Watchdog dog("clear");
    // Four slots over 16 buckets: the keys 0, 1, 5 and 7 below land on slots 0, 1, 1 and 3.
    Table t(4, 16);
    // Empty: no lock is taken, so holding every slot does not block it.
    xpxht_write_lock_all(&t);
    xpxht_clear(&t, XP_LOCK_WRITE);
    xpxht_write_unlock_all(&t);

    xpxht_write_lock_all(&t);
    for (const char* k : {"0", "1", "5", "7"}) xpxht_put(&t, k, as_data(1), -1);
    xpxht_write_unlock_all(&t);
    int tok = xpxht_read_lock(&t, "5");
    // Even in XP_LOCK_READ mode the clearer queues as a writer on slot 1, which the loop below
    // waits to see.
    std::thread clearer([&] { xpxht_clear(&t, XP_LOCK_READ); });
    while (slot_counts(&t, 1).writers_waiting != 1) std::this_thread::yield();
    // Bucket 0 is done; bucket 1, on the reader's slot, waits.
    EXPECT_TRUE(xpxht_contains(&t, "5", tok));
    // Releasing the reader lets the clearer take slot 1 and finish.
    xpxht_read_unlock(&t, tok);
    clearer.join();
    EXPECT_EQ(xpxht_count(&t), 0);
    expect_no_lock_held(&t);
    tok = xpxht_write_lock(&t, "3");
    EXPECT_TRUE(xpxht_put(&t, "3", as_data(2), tok));
    xpxht_write_unlock(&t, tok);
    EXPECT_EQ(xpxht_count(&t), 1);
}

struct Visits {
    int calls = 0;
    int stop_at = 0;  // 0: never stop
    intptr_t sum = 0;
};

xp_bool visit(void* param, xp_key_data_pair_t* pair)
{
    auto* v = static_cast<Visits*>(param);
    v->calls++;
    v->sum += as_int(pair->data);
    // Returning false on the stop_at-th call ends the walk. The tests expect that call to be left
    // out of the returned count. calls is at least 1 here, so a stop_at of 0 never matches.
    return v->calls == v->stop_at ? xp_false : xp_true;
}

// For tables of string data: counts the visits and reads every key.
xp_bool visit_keys(void* param, xp_key_data_pair_t* pair)
{
    auto* v = static_cast<Visits*>(param);
    v->calls++;
    // Adds each key's length, which reads every key's bytes while other threads change the table.
    v->sum += static_cast<intptr_t>(std::strlen(static_cast<const char*>(pair->key)));
    return xp_true;
}

TEST(Xhash, EnumerateInEveryMode)
{
    Watchdog dog("enumerate");
    // Keys are copied through dup_str; data holds 0 to 24, which sums to 300.
    Table t(3, 10, number_hash, XP_RWLK_NATURAL, dup_str, free_str);
    for (intptr_t i = 0; i < 25; i++) xpxht_add(&t, std::to_string(i).c_str(), as_data(i), -1);
    for (XP_XHASH_LOCK_TYPE mode : {XP_LOCK_NONE, XP_LOCK_READ, XP_LOCK_WRITE}) {
        SCOPED_TRACE(mode);
        Visits all;
        // The bounds -3 and 1000 lie outside the 10 buckets, yet all 25 items are visited.
        EXPECT_EQ(xpxht_enumerate_ex(&t, visit, &all, -3, 1000, mode), 25);
        EXPECT_EQ(all.sum, 300);
        Visits stop;
        stop.stop_at = 2;
        EXPECT_EQ(xpxht_enumerate(&t, visit, &stop, mode), 1);
        expect_no_lock_held(&t);
        Visits part;
        // Buckets 2..4 hold 2, 12, 22, 3, 13, 23, 4, 14, 24.
        EXPECT_EQ(xpxht_enumerate_ex(&t, visit, &part, 2, 5, mode), 9);
        EXPECT_EQ(part.sum, 117);
    }
    // Taking and releasing every slot for writing returns only if no mode left a slot held.
    xpxht_write_lock_all(&t);
    xpxht_write_unlock_all(&t);
    xpxht_clear(&t, XP_LOCK_NONE);
}

// Which slot lock each whole-table operation and the enumerator take in
// each mode: run it while this thread write-locks the slot of the only
// non-empty bucket and see whether it passes (no lock) or how it waits.
TEST(Xhash, LockModeOfEachWholeTableOperation)
{
    Watchdog dog("lock modes");
    enum Want { kNone, kRead, kWrite };
    using Op = void (*)(xp_xhashtable_t*, XP_XHASH_LOCK_TYPE);
    struct Case {
        const char* name;
        Op op;
        XP_XHASH_LOCK_TYPE mode;
        Want want;
    };
    // Captureless lambdas convert to the plain function pointer Op.
    Op clear = [](xp_xhashtable_t* t, XP_XHASH_LOCK_TYPE m) { xpxht_clear(t, m); };
    Op enumerate = [](xp_xhashtable_t* t, XP_XHASH_LOCK_TYPE m) {
        Visits v;
        xpxht_enumerate(t, visit, &v, m);
    };
    Op statistic = [](xp_xhashtable_t* t, XP_XHASH_LOCK_TYPE m) {
        double mean, var;
        xpxht_statistic(t, &mean, &var, m);
    };
    Op enumerator = [](xp_xhashtable_t* t, XP_XHASH_LOCK_TYPE m) {
        xp_xhashenum_t e;
        xp_init_xhashenum(&e, t, m);
        while (xpxhe_next(&e)) {
        }
        xp_close_xhashenum(&e);
    };
    // clear with XP_LOCK_READ still takes write locks; statistic with XP_LOCK_WRITE takes only
    // read locks.
    const Case cases[] = {
        {"clear", clear, XP_LOCK_NONE, kNone},
        {"clear", clear, XP_LOCK_READ, kWrite},
        {"clear", clear, XP_LOCK_WRITE, kWrite},
        {"enumerate", enumerate, XP_LOCK_NONE, kNone},
        {"enumerate", enumerate, XP_LOCK_READ, kRead},
        {"enumerate", enumerate, XP_LOCK_WRITE, kWrite},
        {"statistic", statistic, XP_LOCK_NONE, kNone},
        {"statistic", statistic, XP_LOCK_READ, kRead},
        {"statistic", statistic, XP_LOCK_WRITE, kRead},
        {"enumerator", enumerator, XP_LOCK_NONE, kNone},
        {"enumerator", enumerator, XP_LOCK_READ, kRead},
        {"enumerator", enumerator, XP_LOCK_WRITE, kWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " mode " << c.mode);
        // A fresh table for each case, so every waiting counter starts at zero. Key "6" is in
        // bucket 6, slot 6 mod 4 = 2.
        Table t(4, 8);
        xpxht_add(&t, "6", as_data(1), -1);
        int tok = xpxht_write_lock(&t, "6");
        std::atomic<bool> done{false};
        std::thread th([&] {
            c.op(&t, c.mode);
            done = true;
        });
        // An operation that takes no lock finishes while slot 2 is still write-held.
        if (c.want == kNone) {
            while (!done) std::this_thread::yield();
        } else {
            while (slot_counts(&t, 2).readers_waiting + slot_counts(&t, 2).writers_waiting == 0)
                std::this_thread::yield();
            SlotCounts sc = slot_counts(&t, 2);
            EXPECT_EQ(sc.readers_waiting, c.want == kRead ? 1 : 0);
            EXPECT_EQ(sc.writers_waiting, c.want == kWrite ? 1 : 0);
            EXPECT_FALSE(done);
        }
        // Releasing slot 2 lets a queued operation go on, so the join returns.
        xpxht_write_unlock(&t, tok);
        th.join();
        expect_no_lock_held(&t);
    }
}

TEST(Xhash, Statistic)
{
    Table t(2, 10);
    double mean = -1, var = -1;
    xpxht_statistic(&t, &mean, &var, XP_LOCK_READ);
    // An empty table gives mean 0 and variance 0.
    EXPECT_EQ(mean, 0.0);
    EXPECT_EQ(var, 0.0);
    // Keys 3, 13 and 23 share bucket 3 at chain depths 1, 2 and 3. That gives mean 2 and variance
    // (1 + 0 + 1) / 3 = 2/3.
    for (const char* k : {"3", "13", "23"}) xpxht_add(&t, k, nullptr, -1);
    for (XP_XHASH_LOCK_TYPE mode : {XP_LOCK_NONE, XP_LOCK_READ, XP_LOCK_WRITE}) {
        xpxht_statistic(&t, &mean, &var, mode);
        EXPECT_DOUBLE_EQ(mean, 2.0);
        EXPECT_DOUBLE_EQ(var, 2.0 / 3.0);
    }
    expect_no_lock_held(&t);
}

// The table empties while the statistic waits for a slot: the count after
// the walk is 0, and the result is 0 and 0, not NaN.
TEST(Xhash, StatisticOfATableEmptiedDuringTheWalkIsZero)
{
    Watchdog dog("statistic");
    Table t(1, 10);
    for (const char* k : {"3", "13", "4"}) xpxht_add(&t, k, nullptr, -1);
    xpxht_write_lock_all(&t);
    double mean = -1, var = -1;
    std::thread th([&] { xpxht_statistic(&t, &mean, &var, XP_LOCK_READ); });
    while (slot_counts(&t, 0).readers_waiting != 1) std::this_thread::yield();
    for (const char* k : {"3", "13", "4"}) xpxht_del(&t, k, -1);
    xpxht_write_unlock_all(&t);
    th.join();
    EXPECT_FALSE(std::isnan(mean));
    EXPECT_FALSE(std::isnan(var));
    EXPECT_EQ(mean, 0.0);
    EXPECT_EQ(var, 0.0);
}

TEST(Xhash, EnumeratorHoldsOneSlotWhileOnABucket)
{
    Watchdog dog("enumerator");
    // Four slots over 12 buckets with 30 copied keys: buckets 0 to 5 hold three keys each, buckets
    // 6 to 11 hold two.
    Table t(4, 12, number_hash, XP_RWLK_NATURAL, dup_str, free_str);
    for (intptr_t i = 0; i < 30; i++) xpxht_add(&t, std::to_string(i).c_str(), as_data(i), -1);

    xp_xhashenum_t e;
    // The range 5 to 5 is empty, so the first step is false and no slot is left held.
    xp_init_xhashenum_ex(&e, &t, 5, 5, XP_LOCK_WRITE);
    EXPECT_FALSE(xpxhe_next(&e));
    expect_no_lock_held(&t);
    xp_close_xhashenum(&e);

    // Read mode: each step holds the read lock of the current bucket's slot.
    xp_init_xhashenum(&e, &t, XP_LOCK_READ);
    int seen = 0;
    while (xpxhe_next(&e)) {
        seen++;
        // In read mode curlock records the bucket whose slot is held, which is the bucket being
        // walked.
        EXPECT_EQ(e.curlock, e.idx);
        EXPECT_EQ(slot_counts(&t, e.idx % 4).readers, 1);
    }
    EXPECT_EQ(seen, 30);
    // After the last step the enumerator holds nothing, and curlock is -1.
    EXPECT_EQ(e.curlock, -1);
    expect_no_lock_held(&t);
    xp_close_xhashenum(&e);
    expect_no_lock_held(&t);

    // Closing right after a true step releases that bucket's slot.
    xp_xhashenum_t* pe = xp_create_xhashenum_ex(&t, 3, 100, XP_LOCK_WRITE);
    ASSERT_TRUE(xpxhe_next(pe));
    EXPECT_EQ(pe->idx, 3);
    EXPECT_EQ(slot_counts(&t, 3).writing, 1);
    // Destroying the enumerator mid-walk releases the write lock on slot 3.
    xp_destroy_xhashenum(pe);
    expect_no_lock_held(&t);

    // Delete every other item, then every remaining one.
    for (XP_XHASH_LOCK_TYPE mode : {XP_LOCK_WRITE, XP_LOCK_NONE}) {
        xp_init_xhashenum(&e, &t, mode);
        bool del = true;
        xp_bool ok = xpxhe_next(&e), last = xp_true;
        while (ok) {
            // xpxhe_del removes the current item and moves on, returning false when nothing
            // follows. In XP_LOCK_NONE mode every step deletes.
            if (del || mode == XP_LOCK_NONE) ok = last = xpxhe_del(&e);
            else ok = xpxhe_next(&e);
            del = !del;
        }
        xp_close_xhashenum(&e);
        expect_no_lock_held(&t);
        if (mode == XP_LOCK_NONE) {
            EXPECT_FALSE(last);  // the deletion of the last item says so
        }
        // Write mode deletes at steps 0, 2, ..., 28, removing 15 of 30 items. The NONE pass
        // removes the rest.
        EXPECT_EQ(xpxht_count(&t), mode == XP_LOCK_WRITE ? 15 : 0);
    }
    Visits v;
    EXPECT_EQ(xpxht_enumerate(&t, visit, &v, XP_LOCK_READ), 0);
}

// ---- Threads ---------------------------------------------------------------

// Movers shift amounts between random overlapping key sets under multi-key
// write locks; enumerators walk in each mode meanwhile; a checker sums the
// table under xpxht_read_lock_all and must always find the same total.
TEST(XhashThreads, TransfersKeepTheTotalUnderEveryLockMode)
{
    Watchdog dog("transfers");
    // 64 keys of 1000 each, so any consistent view sums to 64000.
    constexpr int kKeys = 64, kMovers = 3, kMoves = 3000;
    constexpr intptr_t kStart = 1000;
    for (XP_RWLK_TYPE kind : {XP_RWLK_NATURAL, XP_RWLK_WRITER_FIRST, XP_RWLK_FAIR}) {
        SCOPED_TRACE(kind);
        Table t(8, 31, nullptr, kind);
        std::vector<std::string> names;
        for (int i = 0; i < kKeys; i++) names.push_back("key" + std::to_string(i));
        for (const auto& n : names) xpxht_put(&t, n.c_str(), as_data(kStart), -1);
        const intptr_t total = kStart * kKeys;
        std::atomic<int> movers_left{kMovers};
        std::atomic<int> bad_sums{0}, checks{0};
        std::vector<std::thread> threads;
        for (int m = 0; m < kMovers; m++) {
            threads.emplace_back([&, m] {
                std::mt19937 rng(77 + m);
                xp_array_t keys, locks;
                xp_init_array(&keys, 4, nullptr, nullptr);
                xp_init_array(&locks, 4, nullptr, nullptr);
                for (int i = 0; i < kMoves; i++) {
                    // Two to four keys per move; a key may be drawn more than once.
                    int n = 2 + static_cast<int>(rng() % 3);
                    for (int k = 0; k < n; k++) xpar_add(&keys, names[rng() % kKeys].c_str());
                    xpxht_write_locks(&t, &keys, &locks);
                    // Take from the first key, spread over the others (a key
                    // may repeat: the sum stays the same either way).
                    const char* from = static_cast<const char*>(keys.items[0]);
                    intptr_t amount = static_cast<intptr_t>(rng() % 10);
                    // The first key loses amount*(n-1). For example, n = 3 and amount 4 takes 8,
                    // and the loop adds 4 to each of the other two. A repeated key receives both
                    // sides, so the sum holds.
                    xpxht_replace(&t, from, as_data(as_int(xpxht_get(&t, from, -1)) - amount * (n - 1)), -1);
                    for (int k = 1; k < n; k++) {
                        xp_key_data_pair_t* p = xpxht_get_pair(&t, keys.items[k], -1);
                        // The data changes in place through the pair, under the write lock on its
                        // slot.
                        p->data = as_data(as_int(p->data) + amount);
                    }
                    xpxht_write_unlocks(&t, &locks);
                    xpar_forget_all(&keys);
                }
                xp_close_array(&keys);
                xp_close_array(&locks);
                // When the last mover brings this to zero, all three walkers stop.
                movers_left--;
            });
        }
        // Walkers in each lock mode; NONE only while holding every slot.
        threads.emplace_back([&] {
            while (movers_left > 0) {
                // Holding every slot as a reader stops all movers between moves, so the unlocked
                // walk must see the full total.
                xpxht_read_lock_all(&t);
                Visits v;
                xpxht_enumerate(&t, visit, &v, XP_LOCK_NONE);
                xpxht_read_unlock_all(&t);
                // Counted rather than asserted here; the main thread reports the count along with
                // the number of checks.
                if (v.sum != total || v.calls != kKeys) bad_sums++;
                checks++;
            }
        });
        threads.emplace_back([&] {
            while (movers_left > 0) {
                Visits v;
                // Movers never add or delete keys, so every read-mode walk sees all 64.
                EXPECT_EQ(xpxht_enumerate(&t, visit, &v, XP_LOCK_READ), kKeys);
                double mean, var;
                xpxht_statistic(&t, &mean, &var, XP_LOCK_READ);
                EXPECT_EQ(xpxht_count(&t), kKeys);
            }
        });
        threads.emplace_back([&] {
            while (movers_left > 0) {
                xp_xhashenum_t e;
                xp_init_xhashenum(&e, &t, XP_LOCK_WRITE);
                int n = 0;
                while (xpxhe_next(&e)) n++;
                xp_close_xhashenum(&e);
                EXPECT_EQ(n, kKeys);
                Visits v;
                EXPECT_EQ(xpxht_enumerate(&t, visit, &v, XP_LOCK_WRITE), kKeys);
            }
        });
        for (auto& th : threads) th.join();
        EXPECT_EQ(bad_sums.load(), 0) << "of " << checks.load() << " checks";
        Visits v;
        xpxht_enumerate(&t, visit, &v, XP_LOCK_NONE);
        EXPECT_EQ(v.sum, total);
        expect_no_lock_held(&t);
    }
}

// Threads own disjoint key ranges and insert, update and delete in them
// through single-key locks; at each barrier the table must equal the union
// of their std::unordered_map models, key for key.
TEST(XhashThreads, DisjointRangesMatchTheirModelsAtEveryBarrier)
{
    Watchdog dog("disjoint ranges");
    constexpr int kThreads = 4, kRange = 200, kPhases = 5, kOps = 1500;
    // Live copies before the table exists; equality at the end shows every key and data copy was
    // freed.
    int live_before = live_copies;
    Table t(16, 97, nullptr, XP_RWLK_WRITER_FIRST, dup_str, free_str, dup_str, free_str);
    std::vector<std::unordered_map<std::string, std::string>> models(kThreads);

    // Runs once per phase on one thread, after all four owners arrive and before any is released.
    // std::barrier requires the completion to be noexcept.
    auto check = [&]() noexcept {
        std::map<std::string, std::string> seen;
        xp_xhashenum_t e;
        xp_init_xhashenum(&e, &t, XP_LOCK_READ);
        while (xpxhe_next(&e))
            seen.emplace(static_cast<const char*>(e.phi->key), static_cast<const char*>(e.phi->data));
        xp_close_xhashenum(&e);
        std::map<std::string, std::string> want;
        // The key ranges are disjoint, so the union loses no entries.
        for (const auto& m : models) want.insert(m.begin(), m.end());
        EXPECT_EQ(seen, want);
        EXPECT_EQ(xpxht_count(&t), static_cast<int>(want.size()));
    };
    // Only the four owners count toward the barrier; the walker keeps running through each check.
    std::barrier sync(kThreads, check);
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; w++) {
        threads.emplace_back([&, w] {
            std::mt19937 rng(4242 + w);
            auto& model = models[w];
            for (int phase = 0; phase < kPhases; phase++) {
                for (int i = 0; i < kOps; i++) {
                    // Thread w owns keys w*200 to w*200+199; for example, thread 2 uses 400 to
                    // 599. So no two threads touch the same key.
                    std::string key = std::to_string(w * kRange + static_cast<int>(rng() % kRange));
                    std::string val = "v" + std::to_string(rng() % 1000);
                    // op 5 reads; ops 0 to 2 are put, update and replace; ops 3 and 4 both delete.
                    unsigned op = rng() % 6;
                    if (op == 5) {
                        int tok = xpxht_read_lock(&t, key.c_str());
                        const void* got = xpxht_get(&t, key.c_str(), tok);
                        auto it = model.find(key);
                        if (it == model.end()) EXPECT_EQ(got, nullptr);
                        else EXPECT_STREQ(static_cast<const char*>(got), it->second.c_str());
                        xpxht_read_unlock(&t, tok);
                        continue;
                    }
                    int tok = xpxht_write_lock(&t, key.c_str());
                    switch (op) {
                    case 0:
                        // put returns true only for an absent key, matching emplace's inserted
                        // flag.
                        EXPECT_EQ(xpxht_put(&t, key.c_str(), val.c_str(), tok) == xp_true, model.emplace(key, val).second);
                        break;
                    case 1:
                        xpxht_update(&t, key.c_str(), val.c_str(), tok);
                        // update inserts an absent key or overwrites a present one, just as
                        // operator[] does.
                        model[key] = val;
                        break;
                    case 2:
                        // Token -1 hashes the key; the slot is already write-held through tok.
                        EXPECT_EQ(xpxht_replace(&t, key.c_str(), val.c_str(), -1) == xp_true, model.count(key) == 1);
                        if (model.count(key)) model[key] = val;
                        break;
                    default:
                        EXPECT_EQ(xpxht_del(&t, key.c_str(), tok) == xp_true, model.erase(key) == 1);
                        break;
                    }
                    xpxht_write_unlock(&t, tok);
                }
                sync.arrive_and_wait();
            }
        });
    }
    // A walker in the read modes meanwhile: its unlocked emptiness tests
    // meet the owners' head stores.
    std::atomic<bool> owners_done{false};
    std::thread walker([&] {
        while (!owners_done) {
            Visits v;
            xpxht_enumerate(&t, visit_keys, &v, XP_LOCK_READ);
            xp_xhashenum_t e;
            xp_init_xhashenum(&e, &t, XP_LOCK_READ);
            while (xpxhe_next(&e)) EXPECT_NE(e.phi->key, nullptr);
            xp_close_xhashenum(&e);
            double mean, var;
            xpxht_statistic(&t, &mean, &var, XP_LOCK_READ);
            EXPECT_FALSE(std::isnan(mean) || std::isnan(var));
        }
    });
    for (auto& th : threads) th.join();
    // Set only after the owners join, so the walker overlaps every phase.
    owners_done = true;
    walker.join();
    // Clearing frees the remaining copies, which brings live_copies back to its starting value.
    xpxht_clear(&t, XP_LOCK_WRITE);
    EXPECT_EQ(xpxht_count(&t), 0);
    EXPECT_EQ(live_copies, live_before);
}

}  // namespace
