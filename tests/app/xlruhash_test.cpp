// The thread-safe LRU table: tokens and slot arrays, eviction and recency
// against a std::list + std::unordered_map model, the trash list and the
// diet, the whole-table operations, the LRU enumerator in each lock mode,
// and real threads at a small capacity with enumerators, deletions and diets.
#include "app/xlruhash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstdint>
#include <list>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/watchdog.h"
#include "support/xlru_table.h"

namespace {

using xlrutest::ledger;
using xlrutest::Table;
using xptest::Watchdog;
using Keys = std::vector<std::string>;

struct LockCounts {
    int readers, writing, waiting;
};

// Takes any rwlock, so it serves both the bucket slots and the one-slot list lock. The internal
// mutex keeps the three counts consistent.
LockCounts counts(xp_rwlock_t* l, int slot)
{
    pthread_mutex_lock(&l->mutex);
    LockCounts c{l->pReaders[slot], l->pWriting[slot], l->pWritingWaiters[slot] + l->pReadingWaiters[slot]};
    pthread_mutex_unlock(&l->mutex);
    return c;
}

// Besides every bucket slot, slot 0 of the list lock must also be free.
void expect_no_lock_held(xp_xlruhash_t* t)
{
    for (int s = 0; s < t->locksize; s++) {
        LockCounts c = counts(&t->lock, s);
        EXPECT_EQ(c.readers + c.writing + c.waiting, 0) << "slot " << s;
    }
    LockCounts c = counts(&t->lstlock, 0);
    EXPECT_EQ(c.readers + c.writing + c.waiting, 0) << "list lock";
}

std::vector<intptr_t> array_ints(const xp_array_t* a)
{
    std::vector<intptr_t> v;
    for (int i = 0; i < a->cnt; i++) v.push_back(reinterpret_cast<intptr_t>(a->items[i]));
    return v;
}

Keys array_texts(const xp_array_t* a)
{
    Keys v;
    for (int i = 0; i < a->cnt; i++) v.emplace_back(static_cast<const char*>(a->items[i]));
    return v;
}

TEST(Xlruhash, TokensCarryTheBucketAndWriteTokensBit31)
{
    // Capacity 8, 17 buckets, 4 slots.
    Table t(8, 17, 4);
    // A read token is the bare bucket, 40 mod 17 = 6, on slot 6 mod 4 = 2.
    int rt = xpxlh_read_lock(&t, "40");
    EXPECT_EQ(rt, 40 % 17);
    EXPECT_EQ(counts(&t.t.lock, 6 % 4).readers, 1);
    xpxlh_read_unlock(&t, rt);
    int wt = xpxlh_write_lock(&t, "40");
    // A write token is the bucket with bit 31 set, which makes the int negative.
    EXPECT_EQ(static_cast<unsigned>(wt), 6u | 0x80000000u);
    EXPECT_LT(wt, 0);
    EXPECT_EQ(counts(&t.t.lock, 2).writing, 1);
    // A write token serves every data operation: the bucket is its low bits.
    EXPECT_TRUE(xpxlh_put(&t, "40", "a", wt));
    EXPECT_STREQ(static_cast<const char*>(xpxlh_get(&t, "40", wt)), "a");
    EXPECT_TRUE(xpxlh_contains(&t, "40", wt));
    EXPECT_TRUE(xpxlh_del(&t, "40", wt));
    xpxlh_write_unlock(&t, wt);
    // Given a write token, read_lock_by_nr drops bit 31 and returns the plain bucket 6.
    EXPECT_EQ(xpxlh_read_lock_by_nr(&t, wt), 6);
    xpxlh_read_unlock(&t, 6);
    // The bit is also set for a number given directly; bucket 13 is on slot 1.
    EXPECT_EQ(xpxlh_write_lock_by_nr(&t, 13), static_cast<int>(13u | 0x80000000u));
    EXPECT_EQ(counts(&t.t.lock, 1).writing, 1);
    xpxlh_write_unlock(&t, 13);
    expect_no_lock_held(&t);
}

TEST(Xlruhash, MultiKeyLocksTakeEachSlotOnceAscending)
{
    Table t(8, 17, 4);
    xp_array_t keys, locks;
    xp_init_array(&keys, 4, nullptr, nullptr);
    xp_init_array(&locks, 4, nullptr, nullptr);
    // Buckets 9, 2, 13, 9: slots 1, 2, 1, 1.
    for (const char* k : {"9", "2", "13", "26"}) xpar_add(&keys, k);
    xpxlh_write_locks(&t, &keys, &locks);
    const intptr_t bit = intptr_t{1} << 31;
    // Keys 9, 2, 13 and 26 hash to buckets 9, 2, 13 and 9, which are slots 1, 2, 1 and 1. Each
    // slot appears once, ascending, with bit 31 set.
    EXPECT_EQ(array_ints(&locks), (std::vector<intptr_t>{1 | bit, 2 | bit}));
    EXPECT_EQ(counts(&t.t.lock, 1).writing, 1);
    EXPECT_EQ(counts(&t.t.lock, 2).writing, 1);
    for (int i = 0; i < keys.cnt; i++) {
        const void* k = keys.items[i];
        // The table's own hasher gives each key's bare bucket. That bucket is passed as the token
        // because the slots are already held through the locks array.
        int b = static_cast<int>(t.t.lh.hasher(k, 17));
        xpxlh_add(&t, k, "d", b);
    }
    xpxlh_write_unlocks(&t, &locks);
    EXPECT_EQ(locks.cnt, 0);
    expect_no_lock_held(&t);
    xpxlh_read_locks(&t, &keys, &locks);
    // The same slots taken for reading appear without bit 31.
    EXPECT_EQ(array_ints(&locks), (std::vector<intptr_t>{1, 2}));
    EXPECT_EQ(counts(&t.t.lock, 1).readers, 1);
    xpxlh_read_unlocks(&t, &locks);
    EXPECT_EQ(locks.cnt, 0);
    expect_no_lock_held(&t);
    // Every slot is free again.
    for (const char* k : {"0", "1", "2", "3"}) xpxlh_write_unlock(&t, xpxlh_write_lock(&t, k));
    EXPECT_EQ(xpxlh_count(&t), 4);
    xp_close_array(&keys);
    xp_close_array(&locks);
}

// Capacity 2: eviction by recency; get refreshes, peek, contains and update
// do not; evicted items are invisible but keep their memory until the diet.
TEST(Xlruhash, EvictionFollowsRecencyAndFreesOnlyAtTheDiet)
{
    // The ledger counts allocations across tests, so results are compared with the value before
    // this block.
    size_t before = ledger.live_count();
    {
        Table t(2);
        ledger.record();
        // The third put evicts "1", the least recently used.
        for (const char* k : {"1", "2", "3"}) EXPECT_TRUE(t.put(k, std::string("d") + k));
        EXPECT_EQ(xpxlh_count(&t), 2);
        // An evicted item answers no lookup, yet its copies stay allocated until a diet.
        EXPECT_EQ(t.peek("1"), std::nullopt);
        EXPECT_EQ(ledger.times_freed("1"), 0);  // evicted, not freed
        // get moves "2" to the most recent end. The peek of "3" below leaves "3" least recent.
        EXPECT_EQ(t.get("2"), "d2");
        EXPECT_EQ(t.peek("3"), "d3");
        t.put("4", "d4");  // evicts 3, not the refreshed 2
        // order lists keys least recent first.
        EXPECT_EQ(t.order(), (Keys{"2", "4"}));
        EXPECT_EQ(ledger.times_freed("3"), 0);
        // The diet frees the evicted "1" and "3" (key and data) and leaves the trash list empty.
        xpxlh_diet(&t);
        EXPECT_EQ(ledger.times_freed("1"), 1);
        EXPECT_EQ(ledger.times_freed("d3"), 1);
        EXPECT_EQ(t.t.trashes, nullptr);

        // An update keeps the item's place: 2 is still the least recent.
        int tok = xpxlh_write_lock(&t, "2");
        // update replaces the data but keeps the item's recency place; contains does not refresh
        // either.
        xpxlh_update(&t, "2", "e2", tok);
        EXPECT_TRUE(xpxlh_contains(&t, "2", tok));
        xpxlh_write_unlock(&t, tok);
        t.put("5", "d5");
        EXPECT_EQ(t.order(), (Keys{"4", "5"}));
        EXPECT_EQ(ledger.times_freed("d2"), 1);  // by the update
        EXPECT_EQ(ledger.times_freed("e2"), 0);  // evicted, not freed
        // put refuses a present key and leaves recency unchanged.
        EXPECT_FALSE(t.put("5", "x"));
        EXPECT_EQ(t.order(), (Keys{"4", "5"}));  // a refused put changes nothing
    }
    // Closing the table freed everything that was still live or trashed.
    EXPECT_EQ(ledger.live_count(), before);
    EXPECT_EQ(ledger.bad_frees, 0);
}

TEST(Xlruhash, CapacityZeroEvictsTheNewItemAtOnce)
{
    Table t(0);
    // put reports success even though the new item is evicted at once.
    EXPECT_TRUE(t.put("7", "d"));
    EXPECT_EQ(xpxlh_count(&t), 0);
    int tok = xpxlh_write_lock(&t, "7");
    EXPECT_FALSE(xpxlh_contains(&t, "7", tok));
    xp_bool created = xp_false;
    // new_pair creates an item for "7" and returns its pair, although the item is already evicted.
    xp_key_data_pair_t* p = xpxlh_new_pair(&t, "7", "n", &created, tok);
    EXPECT_TRUE(created);
    EXPECT_STREQ(static_cast<const char*>(p->data), "n");  // readable until the diet
    EXPECT_EQ(xpxlh_count(&t), 0);
    xpxlh_write_unlock(&t, tok);
    EXPECT_TRUE(t.order().empty());
    // The diet frees both evicted items.
    xpxlh_diet(&t);
}

// Two items of one key: get_all marks them in chain order (newest first), so
// the older ends as the most recent; peek_all changes nothing.
TEST(Xlruhash, MultimapWalksAndDelAllSkipEvictedItems)
{
    Table t(3);
    int tok = xpxlh_write_lock(&t, "1");
    xpxlh_add(&t, "1", "old", tok);
    // add appends equal keys; the chain holds "new" before "old".
    xpxlh_add(&t, "1", "new", tok);
    xpxlh_write_unlock(&t, tok);
    t.put("2", "x");
    xp_array_t rv;
    xp_init_array(&rv, 4, nullptr, nullptr);
    tok = xpxlh_read_lock(&t, "1");
    // peek_all returns both items in chain order and leaves recency unchanged; with a null array
    // it only counts.
    EXPECT_EQ(xpxlh_peek_all(&t, "1", &rv, tok), 2);
    EXPECT_EQ(array_texts(&rv), (Keys{"new", "old"}));
    xpar_forget_all(&rv);
    EXPECT_EQ(xpxlh_peek_all(&t, "1", nullptr, tok), 2);
    xpxlh_read_unlock(&t, tok);
    // Recency is still insertion order: "old", then "new", then "2".
    EXPECT_EQ(t.order(), (Keys{"1", "1", "2"}));

    tok = xpxlh_read_lock(&t, "1");
    // get_all refreshes "new" and then "old", so "old" ends most recent and "2" least.
    EXPECT_EQ(xpxlh_get_all(&t, "1", &rv, tok), 2);
    std::vector<std::string> walk;
    xp_lruhash_keyenum_t ctx;
    void* d = nullptr;
    // The peek walk reads the same chain, newest first, without refreshing.
    for (xp_bool ok = xpxlh_peek_first(&t, "1", &ctx, &d, tok); ok; ok = xpxlh_peek_next(&t, &ctx, &d))
        walk.emplace_back(static_cast<const char*>(d));
    EXPECT_EQ(walk, (Keys{"new", "old"}));
    xpxlh_read_unlock(&t, tok);
    // 2, then "new", then "old" as the most recent.
    tok = xpxlh_read_lock(&t, "2");
    // The peek keeps "2" least recent; a null ctx is accepted.
    EXPECT_TRUE(xpxlh_peek_first(&t, "2", nullptr, &d, tok));
    xpxlh_read_unlock(&t, tok);
    // With capacity 3, this put evicts "2" and the next one evicts "new".
    t.put("3", "y");  // evicts 2
    t.put("4", "z");  // evicts "new"
    tok = xpxlh_read_lock(&t, "1");
    // peek passes over the evicted "new" at the chain head and returns the live "old".
    EXPECT_STREQ(static_cast<const char*>(xpxlh_peek(&t, "1", tok)), "old");
    EXPECT_TRUE(xpxlh_get_first(&t, "1", &ctx, &d, tok));
    EXPECT_FALSE(xpxlh_get_next(&t, &ctx, &d));  // the evicted one is invisible
    xpxlh_read_unlock(&t, tok);

    // Both the evicted and the live item of key 1 are in the chain: only
    // the live one is deleted; the evicted waits for the diet.
    ledger.record();
    tok = xpxlh_write_lock(&t, "1");
    // del_all counts and frees only the live "old". The evicted "new" in the same chain waits for
    // the diet.
    EXPECT_EQ(xpxlh_del_all(&t, "1", tok), 1);
    EXPECT_EQ(xpxlh_del_all(&t, "1", tok), 0);
    xpxlh_write_unlock(&t, tok);
    EXPECT_EQ(ledger.times_freed("old"), 1);
    EXPECT_EQ(ledger.times_freed("new"), 0);
    EXPECT_EQ(xpxlh_count(&t), 2);
    xpxlh_diet(&t);
    EXPECT_EQ(ledger.times_freed("new"), 1);
    xp_close_array(&rv);
}

// A random mix of every data operation against a model: a std::list in
// recency order and, per key, the item ids in chain order (newest first).
TEST(Xlruhash, MatchesAStdListAndUnorderedMapModel)
{
    // One model item. Its id is unique across the test, because equal keys are allowed.
    struct Entry {
        int id;
        std::string key, data;
    };
    struct Model {
        int capacity;
        std::list<Entry> lru;  // front: least recently used
        std::unordered_map<int, std::list<Entry>::iterator> pos;
        std::unordered_map<std::string, std::vector<int>> chain;  // newest first
        int next_id = 0;

        // splice moves the item to the most recent end and keeps the iterator stored in pos valid.
        void touch(int id) { lru.splice(lru.end(), lru, pos[id]); }
        // Drops an item from its key's chain and from the recency list, as both a deletion and an
        // eviction do in the table.
        void remove(int id)
        {
            auto it = pos[id];
            auto& ids = chain[it->key];
            ids.erase(std::find(ids.begin(), ids.end(), id));
            lru.erase(it);
            pos.erase(id);
        }
        // A new item goes to the most recent end and to the front of its key's chain. The least
        // recent are then evicted down to capacity, so capacity 0 evicts the new item at once.
        void insert(const std::string& k, const std::string& d)
        {
            int id = next_id++;
            lru.push_back({id, k, d});
            pos[id] = std::prev(lru.end());
            auto& ids = chain[k];
            ids.insert(ids.begin(), id);
            while (static_cast<int>(lru.size()) > capacity) remove(lru.front().id);
        }
        // operator[] adds an empty chain for a new key. References into an unordered_map survive
        // inserts, so ids below keeps tracking the model.
        const std::vector<int>& of(const std::string& k) { return chain[k]; }
        std::string data(int id) { return pos[id]->data; }
    };
    for (int capacity : {0, 1, 6}) {
        SCOPED_TRACE(capacity);
        size_t before = ledger.live_count();
        {
            // Five buckets and three slots for twelve keys, so chains and slots are shared.
            Table t(capacity, 5, 3);
            Model m;
            m.capacity = capacity;
            std::mt19937 rng(1234 + capacity);
            xp_array_t rv;
            xp_init_array(&rv, 4, nullptr, nullptr);
            for (int i = 0; i < 4000; i++) {
                std::string k = std::to_string(rng() % 12);
                std::string d = "v" + std::to_string(i);
                const char* kc = k.c_str();
                int op = static_cast<int>(rng() % 12);
                // Ops 0 to 6 change the table under a write token. Ops 7 to 11, including the
                // refreshing get and get_all, run under a read token.
                bool write = op < 7;
                int tok = write ? xpxlh_write_lock(&t, kc) : xpxlh_read_lock(&t, kc);
                const auto& ids = m.of(k);
                switch (op) {
                case 0:
                    EXPECT_EQ(xpxlh_put(&t, kc, d.c_str(), tok) == xp_true, ids.empty());
                    if (ids.empty()) m.insert(k, d);
                    break;
                case 1:
                    xpxlh_update(&t, kc, d.c_str(), tok);
                    // update inserts an absent key; for a present one it rewrites the newest
                    // item's data without refreshing it.
                    if (ids.empty()) m.insert(k, d);
                    else m.pos[ids[0]]->data = d;
                    break;
                case 2:
                    EXPECT_EQ(xpxlh_replace(&t, kc, d.c_str(), tok) == xp_true, !ids.empty());
                    if (!ids.empty()) m.pos[ids[0]]->data = d;
                    break;
                case 3:
                    xpxlh_add(&t, kc, d.c_str(), tok);
                    m.insert(k, d);
                    break;
                case 4: {
                    xp_bool created = xp_false;
                    // new either returns the newest existing data and refreshes that item, or
                    // inserts d.
                    std::string got = static_cast<const char*>(xpxlh_new(&t, kc, d.c_str(), &created, tok));
                    EXPECT_EQ(created == xp_true, ids.empty());
                    if (ids.empty()) {
                        EXPECT_EQ(got, d);
                        m.insert(k, d);
                    } else {
                        EXPECT_EQ(got, m.data(ids[0]));
                        m.touch(ids[0]);
                    }
                    break;
                }
                case 5:
                    EXPECT_EQ(xpxlh_del(&t, kc, tok) == xp_true, !ids.empty());
                    // del removes the newest live item of the key.
                    if (!ids.empty()) m.remove(ids[0]);
                    break;
                case 6: {
                    int n = static_cast<int>(ids.size());
                    EXPECT_EQ(xpxlh_del_all(&t, kc, tok), n);
                    while (!m.of(k).empty()) m.remove(m.of(k)[0]);
                    break;
                }
                case 7:
                case 8: {
                    auto* got = static_cast<const char*>(op == 7 ? xpxlh_get(&t, kc, tok) : xpxlh_peek(&t, kc, tok));
                    if (ids.empty()) {
                        EXPECT_EQ(got, nullptr);
                    } else {
                        ASSERT_NE(got, nullptr);
                        EXPECT_EQ(got, m.data(ids[0]));
                        if (op == 7) m.touch(ids[0]);
                    }
                    break;
                }
                case 9:
                case 10: {
                    int n = op == 9 ? xpxlh_get_all(&t, kc, &rv, tok) : xpxlh_peek_all(&t, kc, &rv, tok);
                    Keys want;
                    for (int id : ids) want.push_back(m.data(id));
                    EXPECT_EQ(n, static_cast<int>(ids.size()));
                    EXPECT_EQ(array_texts(&rv), want);
                    if (op == 9)
                        for (int id : std::vector<int>(ids)) m.touch(id);
                    xpar_forget_all(&rv);
                    break;
                }
                default:
                    EXPECT_EQ(xpxlh_contains(&t, kc, tok) == xp_true, !ids.empty());
                    break;
                }
                if (write) xpxlh_write_unlock(&t, tok);
                else xpxlh_read_unlock(&t, tok);
                // Every 50 ops the recency order and count must match the model. order uses the
                // write lock mode at multiples of 100 and the read mode otherwise.
                if (i % 50 == 0) {
                    Keys want;
                    for (const auto& e : m.lru) want.push_back(e.key);
                    ASSERT_EQ(t.order(i % 100 ? XP_LOCK_READ : XP_LOCK_WRITE), want) << "after op " << i;
                    ASSERT_EQ(xpxlh_count(&t), static_cast<int>(m.lru.size()));
                }
                // Periodic diets free trash without changing anything visible, so the model
                // ignores them.
                if (i % 300 == 0) xpxlh_diet(&t);
            }
            xp_close_array(&rv);
        }
        EXPECT_EQ(ledger.live_count(), before);
        EXPECT_EQ(ledger.bad_frees, 0);
    }
}

TEST(Xlruhash, ClearAndCloseFreeEveryItemOnce)
{
    for (XP_XHASH_LOCK_TYPE mode : {XP_LOCK_NONE, XP_LOCK_READ, XP_LOCK_WRITE}) {
        SCOPED_TRACE(mode);
        size_t before = ledger.live_count();
        {
            Table t(3);
            // Capacity 3 with seven puts: 4 are evicted, yet all 7 keys and 7 data copies are
            // still allocated.
            for (int i = 0; i < 7; i++) t.put(std::to_string(i), "d");  // 4 evicted
            EXPECT_EQ(ledger.live_count(), before + 14);
            // In every mode, clear frees live and trashed items alike and leaves no lock held.
            xpxlh_clear(&t, mode);
            EXPECT_EQ(xpxlh_count(&t), 0);
            EXPECT_EQ(t.t.trashes, nullptr);
            EXPECT_EQ(ledger.live_count(), before);
            expect_no_lock_held(&t);
            // The cleared table takes new items. Close later frees whatever live and evicted items
            // remain.
            EXPECT_TRUE(t.put("1", "again"));
            for (int i = 10; i < 15; i++) t.put(std::to_string(i), "d");
        }
        // Close frees the live and the evicted ones.
        EXPECT_EQ(ledger.live_count(), before);
    }
    EXPECT_EQ(ledger.bad_frees, 0);
}

struct Visits {
    int calls = 0, stop_at = 0;
    Keys keys;
};

xp_bool visit(void* param, xp_key_data_pair_t* pair)
{
    auto* v = static_cast<Visits*>(param);
    v->calls++;
    v->keys.emplace_back(static_cast<const char*>(pair->key));
    return v->calls == v->stop_at ? xp_false : xp_true;
}

TEST(Xlruhash, EnumerateAndStatisticSeeLiveItemsOnly)
{
    Table t(3, 10, 2);
    double mean = -1, var = -1;
    xpxlh_statistic(&t, &mean, &var, XP_LOCK_READ);
    EXPECT_EQ(mean, 0.0);
    EXPECT_EQ(var, 0.0);
    // Bucket 3 holds 33 (live), 23, 13, 3 (3 evicted): depths 1, 2, 3 live.
    for (const char* k : {"3", "13", "23", "33"}) t.put(k, "d");
    for (XP_XHASH_LOCK_TYPE mode : {XP_LOCK_NONE, XP_LOCK_READ, XP_LOCK_WRITE}) {
        SCOPED_TRACE(mode);
        xpxlh_statistic(&t, &mean, &var, mode);
        EXPECT_DOUBLE_EQ(mean, 2.0);
        // Live depths 1, 2 and 3 give mean 2. The variance is the mean of squares minus the
        // squared mean: 14/3 - 4 = 2/3.
        EXPECT_DOUBLE_EQ(var, 14.0 / 3 - 4.0);
        Visits all;
        // The out-of-range bounds cover the whole table; the evicted "3" is not visited.
        EXPECT_EQ(xpxlh_enumerate_ex(&t, visit, &all, -5, 1000, mode), 3);
        EXPECT_EQ(all.keys, (Keys{"33", "23", "13"}));
        Visits stop;
        stop.stop_at = 2;
        EXPECT_EQ(xpxlh_enumerate(&t, visit, &stop, mode), 1);
        expect_no_lock_held(&t);
        Visits none;
        // The range 4 to 10 excludes bucket 3, the only bucket in use.
        EXPECT_EQ(xpxlh_enumerate_ex(&t, visit, &none, 4, 10, mode), 0);
    }
    xpxlh_diet(&t);
    xpxlh_statistic(&t, &mean, &var, XP_LOCK_NONE);
    // The diet removes only the evicted item, which the statistic already left out.
    EXPECT_DOUBLE_EQ(mean, 2.0);
}

TEST(Xlruhash, EnumeratorWalksLeastRecentFirstHoldingItsLocks)
{
    // 16 slots for 16 buckets, so an item's bucket is also its slot number.
    Table t(8, 16, 16);
    for (const char* k : {"1", "2", "3"}) t.put(k, "d");
    // The get makes "2" most recent, giving the recency order 1, 3, 2.
    EXPECT_EQ(t.get("2"), "d");
    for (XP_XHASH_LOCK_TYPE mode : {XP_LOCK_NONE, XP_LOCK_READ, XP_LOCK_WRITE}) {
        SCOPED_TRACE(mode);
        xp_xlruhashenum_t* e = xp_create_xlruhashenum(&t, mode);
        Keys seen;
        while (xpxlhe_next(e)) {
            seen.emplace_back(static_cast<const char*>(e->cur->key));
            int slot = e->cur->bucket;
            // At each step the enumerator holds the current item's slot and the list lock in its
            // mode, and holds neither in XP_LOCK_NONE.
            LockCounts s = counts(&t.t.lock, slot), l = counts(&t.t.lstlock, 0);
            EXPECT_EQ(s.readers, mode == XP_LOCK_READ ? 1 : 0);
            EXPECT_EQ(s.writing, mode == XP_LOCK_WRITE ? 1 : 0);
            EXPECT_EQ(l.readers, mode == XP_LOCK_READ ? 1 : 0);
            EXPECT_EQ(l.writing, mode == XP_LOCK_WRITE ? 1 : 0);
            // Slot 1, the bucket of "1", is held only while "1" is current, so moving on releases
            // the previous bucket's slot.
            EXPECT_EQ(counts(&t.t.lock, 1).readers + counts(&t.t.lock, 1).writing, slot == 1 ? 1 - (mode == XP_LOCK_NONE) : 0);
        }
        EXPECT_EQ(seen, (Keys{"1", "3", "2"}));
        xp_destroy_xlruhashenum(e);
        expect_no_lock_held(&t);
    }
    // An empty table: false at once, and close releases the list lock only.
    Table empty(4);
    xp_xlruhashenum_t e;
    xp_init_xlruhashenum(&e, &empty, XP_LOCK_WRITE);
    // The list lock is taken at init, before any step.
    EXPECT_EQ(counts(&empty.t.lstlock, 0).writing, 1);
    EXPECT_FALSE(xpxlhe_next(&e));
    xp_close_xlruhashenum(&e);
    expect_no_lock_held(&empty);
}

// Each deletion frees the item when the enumerator steps off it; the last
// one, which it cannot step off, at close. The address sanitizer watches
// that nothing is read after its free.
TEST(Xlruhash, EnumeratorDeletesEverything)
{
    for (XP_XHASH_LOCK_TYPE mode : {XP_LOCK_WRITE, XP_LOCK_NONE}) {
        SCOPED_TRACE(mode);
        size_t before = ledger.live_count();
        {
            Table t(6, 4, 2);
            // Recency order is insertion order, so this is also the walk order.
            Keys keys{"1", "5", "2", "9", "3"};  // buckets 1, 1, 2, 1, 3
            for (const auto& k : keys) t.put(k, "d" + k);
            ledger.record();
            xp_xlruhashenum_t e;
            xp_init_xlruhashenum(&e, &t, mode);
            ASSERT_TRUE(xpxlhe_next(&e));
            xp_bool more = xp_true;
            for (size_t i = 0; i < keys.size(); i++) {
                EXPECT_STREQ(static_cast<const char*>(e.cur->key), keys[i].c_str());
                // xpxlhe_del deletes the current item and moves to the next one, returning false
                // after the last.
                more = xpxlhe_del(&e);
                EXPECT_EQ(more == xp_true, i + 1 < keys.size());
                if (i > 0) {
                    // The item deleted one step earlier has been freed exactly once by now.
                    EXPECT_EQ(ledger.times_freed(keys[i - 1]), 1) << keys[i - 1];
                }
            }
            EXPECT_EQ(xpxlh_count(&t), 0);
            // The last deleted item stays allocated while the enumerator stands on it; close frees
            // its key and data.
            EXPECT_EQ(ledger.times_freed("3"), 0);
            xp_close_xlruhashenum(&e);
            EXPECT_EQ(ledger.times_freed("3"), 1);
            EXPECT_EQ(ledger.times_freed("d3"), 1);
            expect_no_lock_held(&t);
            EXPECT_TRUE(t.order().empty());
        }
        EXPECT_EQ(ledger.live_count(), before);
    }
    EXPECT_EQ(ledger.bad_frees, 0);
}

// ---- Threads ---------------------------------------------------------------

// Workers insert, read, refresh and delete over shared keys at a capacity
// far below the key space, while a READ enumerator checks what it meets, a
// WRITE enumerator deletes every third item, and a dieter frees the trash.
// At each barrier (everybody stopped) the count equals the live items, and
// after a diet the only copies left are the live items' keys and data.
TEST(XlruhashThreads, SmallCapacityUnderEverythingAtOnce)
{
    Watchdog dog("xlruhash threads");
    // 60 keys over a capacity of 12 keep evictions happening throughout.
    constexpr int kCapacity = 12, kKeys = 60, kWorkers = 3, kPhases = 4, kOps = 1500, kWalks = 25;
    for (XP_RWLK_TYPE kind : {XP_RWLK_NATURAL, XP_RWLK_WRITER_FIRST}) {
        SCOPED_TRACE(kind);
        size_t before = ledger.live_count();
        {
            Table t(kCapacity, 23, 4, kind);
            // The data names its key, e.g. "d7:123" for key "7", so check_pair can spot a key
            // paired with the wrong data.
            auto data_of = [](const std::string& k, unsigned v) { return "d" + k + ":" + std::to_string(v); };
            auto check_pair = [](const char* k, const char* d) {
                std::string want = std::string("d") + k + ":";
                EXPECT_EQ(std::string(d).compare(0, want.size(), want), 0) << k << " " << d;
            };
            std::atomic<int> phase_errors{0};
            // Runs with all six participants stopped, so the XP_LOCK_NONE walks are consistent.
            // After the diet, only live items hold copies, one key and one data each.
            auto at_barrier = [&]() noexcept {
                Visits v;
                int n = xpxlh_enumerate(&t, visit, &v, XP_LOCK_NONE);
                int walked = static_cast<int>(t.order(XP_LOCK_NONE).size());
                int count = xpxlh_count(&t);
                // Counted in addition to the EXPECTs, and checked after the join.
                if (n != count || walked != count || count > kCapacity) phase_errors++;
                EXPECT_EQ(n, count);
                EXPECT_EQ(walked, count);
                EXPECT_LE(count, kCapacity);
                xpxlh_diet(&t);
                EXPECT_EQ(ledger.live_count(), before + 2 * static_cast<size_t>(count));
            };
            // Three workers, the read walker, the write walker and the dieter.
            std::barrier sync(kWorkers + 3, at_barrier);
            std::vector<std::thread> threads;
            for (int w = 0; w < kWorkers; w++) {
                threads.emplace_back([&, w] {
                    std::mt19937 rng(99 + w);
                    xp_array_t rv;
                    xp_init_array(&rv, 4, nullptr, nullptr);
                    for (int p = 0; p < kPhases; p++) {
                        for (int i = 0; i < kOps; i++) {
                            std::string k = std::to_string(rng() % kKeys);
                            const char* kc = k.c_str();
                            std::string d = data_of(k, rng());
                            unsigned op = rng() % 10;
                            // Ops 0 to 3 run under a read token: get, peek, get_all and contains.
                            if (op < 4) {
                                int tok = xpxlh_read_lock(&t, kc);
                                const char* got = nullptr;
                                if (op == 0) got = static_cast<const char*>(xpxlh_get(&t, kc, tok));
                                else if (op == 1) got = static_cast<const char*>(xpxlh_peek(&t, kc, tok));
                                else if (op == 2) {
                                    xpxlh_get_all(&t, kc, &rv, tok);
                                    for (int j = 0; j < rv.cnt; j++) check_pair(kc, static_cast<const char*>(rv.items[j]));
                                    xpar_forget_all(&rv);
                                } else {
                                    xpxlh_contains(&t, kc, tok);
                                }
                                if (got) check_pair(kc, got);
                                xpxlh_read_unlock(&t, tok);
                                continue;
                            }
                            int tok = xpxlh_write_lock(&t, kc);
                            switch (op) {
                            case 4: xpxlh_put(&t, kc, d.c_str(), tok); break;
                            case 5: xpxlh_update(&t, kc, d.c_str(), tok); break;
                            // new is called with a null created pointer. Whether new or existing,
                            // the returned data must belong to the key.
                            case 6: check_pair(kc, static_cast<const char*>(xpxlh_new(&t, kc, d.c_str(), nullptr, tok))); break;
                            case 7: xpxlh_add(&t, kc, d.c_str(), tok); break;
                            case 8: xpxlh_del(&t, kc, tok); break;
                            default: xpxlh_del_all(&t, kc, tok); break;
                            }
                            xpxlh_write_unlock(&t, tok);
                        }
                        sync.arrive_and_wait();
                    }
                    xp_close_array(&rv);
                });
            }
            // READ walker: what it stands on is live, readable and found by a
            // peek under the slot lock the enumerator holds.
            threads.emplace_back([&] {
                for (int p = 0; p < kPhases; p++) {
                    for (int i = 0; i < kWalks; i++) {
                        xp_xlruhashenum_t e;
                        xp_init_xlruhashenum(&e, &t, XP_LOCK_READ);
                        while (xpxlhe_next(&e)) {
                            auto* k = static_cast<const char*>(e.cur->key);
                            check_pair(k, static_cast<const char*>(e.cur->data));
                            // Passes the item's bucket as the token while the enumerator holds
                            // that slot for reading, and the item must still be found.
                            EXPECT_NE(xpxlh_peek(&t, k, e.cur->bucket), nullptr) << k;
                        }
                        xp_close_xlruhashenum(&e);
                    }
                    sync.arrive_and_wait();
                }
            });
            // WRITE walker: deletes every third item it stands on.
            threads.emplace_back([&] {
                // n runs across walks, so deletions fall on every third step overall, not per
                // walk.
                int n = 0;
                for (int p = 0; p < kPhases; p++) {
                    for (int i = 0; i < kWalks; i++) {
                        xp_xlruhashenum_t* e = xp_create_xlruhashenum(&t, XP_LOCK_WRITE);
                        for (xp_bool ok = xpxlhe_next(e); ok;) {
                            check_pair(static_cast<const char*>(e->cur->key), static_cast<const char*>(e->cur->data));
                            // xpxlhe_del already moves on, so the loop does not also call next.
                            ok = ++n % 3 == 0 ? xpxlhe_del(e) : xpxlhe_next(e);
                        }
                        xp_destroy_xlruhashenum(e);
                    }
                    sync.arrive_and_wait();
                }
            });
            // Dieter, with the read-mode whole-table operations.
            threads.emplace_back([&] {
                for (int p = 0; p < kPhases; p++) {
                    for (int i = 0; i < kWalks * 4; i++) {
                        // Diets run alongside the workers and both enumerators, freeing trash
                        // while they use the table.
                        xpxlh_diet(&t);
                        double mean, var;
                        xpxlh_statistic(&t, &mean, &var, XP_LOCK_READ);
                        EXPECT_FALSE(std::isnan(mean) || std::isnan(var));
                        Visits v;
                        xpxlh_enumerate(&t, visit, &v, i % 2 ? XP_LOCK_READ : XP_LOCK_WRITE);
                    }
                    sync.arrive_and_wait();
                }
            });
            for (auto& th : threads) th.join();
            EXPECT_EQ(phase_errors.load(), 0);
            expect_no_lock_held(&t);
            // Clear frees the remaining items before close, which returns the ledger to its
            // starting value.
            xpxlh_clear(&t, XP_LOCK_WRITE);
            EXPECT_EQ(xpxlh_count(&t), 0);
            EXPECT_EQ(ledger.live_count(), before);
        }
        EXPECT_EQ(ledger.live_count(), before);
    }
    EXPECT_EQ(ledger.bad_frees, 0);
}

}  // namespace
