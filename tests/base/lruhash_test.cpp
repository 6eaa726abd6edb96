/*
 * Tests an LRU hash table whose items sit both in hash-bucket chains and in one recency list,
 * driving it through its public calls and its inline internals. OwnedLru pairs a table with an
 * Owners tracker whose callbacks duplicate and free every key and data copy, so each test can
 * check the order of copies and frees and that nothing leaks or is freed twice. The recency
 * helpers read the list from least to most recent through the enumerator, which must be
 * initialised before xplhe_next and closed afterwards. Most tests are small tables of cases. The
 * last model test runs thousands of random operations against ReferenceLru and compares count,
 * live copies, recency order and per-key chain order after each step.
 */
#include "base/lruhash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/numbered.h"
#include "support/owned_strings.h"
#include "support/aborted.h"

namespace {

using xptest::Owners;
// Short names for the Owners callbacks that the table calls to copy and release keys and data;
// tests see their effects through Owners' log, live sets and bad_frees counters.
constexpr auto dup_key = &Owners::dup_key;
constexpr auto dup_data = &Owners::dup_data;
constexpr auto free_key = &Owners::free_key;
constexpr auto free_data = &Owners::free_data;

// Every key and datum in these tests is a C string, so stored void pointers are read back through
// this cast for comparing and printing.
const char* str(const void* p) { return static_cast<const char*>(p); }

// A table of owned strings that checks, when it goes, that every copy was
// freed exactly once.
struct OwnedLru {
    // Declared before lh, so the tracker exists before the table is initialised and is still alive
    // when the destructor closes the table.
    Owners own;
    xp_lruhash_t lh;
    // A null hasher leaves the choice to xp_init_lruhash, which still fills in lh.hasher
    // (LinkForeignItems calls it after such an init).
    OwnedLru(int capacity, int hashsize = 7, xp_hash_hashfn_t hasher = nullptr)
    {
        // Argument order: capacity, bucket count, hasher, compare, then the dup and free callbacks
        // for keys and then for data; a null compare leaves the comparison to the table.
        xp_init_lruhash(&lh, capacity, hashsize, hasher, nullptr, dup_key, free_key, dup_data, free_data);
    }
    ~OwnedLru()
    {
        // The table is closed before the checks, because closing is what frees the remaining
        // copies and empties the live sets.
        xp_close_lruhash(&lh);
        EXPECT_TRUE(own.keys.live.empty());
        EXPECT_TRUE(own.data.live.empty());
        // bad_frees counts frees of pointers that were not live, such as a second free of the same
        // copy.
        EXPECT_EQ(own.keys.bad_frees, 0);
        EXPECT_EQ(own.data.bad_frees, 0);
    }
};

// Keys from least to most recently used, through the enumerator.
std::vector<std::string> recency(xp_lruhash_t* lh)
{
    std::vector<std::string> out;
    xp_lruhashenum_t e;
    // A fresh enumerator has no current item; each xplhe_next moves to the next more recent item
    // and sets e.cur, returning false past the most recent.
    xp_init_lruhashenum(&e, lh);
    while (xplhe_next(&e)) out.push_back(str(e.cur->key));
    xp_close_lruhashenum(&e);
    return out;
}

using Keys = std::vector<std::string>;

// Forces every key into bucket 0, so a single chain holds all items and chain order and key
// comparisons become visible.
unsigned all_in_one_bucket(const void*, unsigned) { return 0; }

// Keys "<bucket>:<anything>" land in the bucket their number names.
unsigned bucket_prefix_hash(const void* key, unsigned hashsize)
{
    // atoi reads only the leading digits, so "2:b" hashes to 2 % hashsize; with 5 buckets "4:d"
    // lands in bucket 4.
    return static_cast<unsigned>(std::atoi(static_cast<const char*>(key))) % hashsize;
}

// ---- recency and eviction -----------------------------------------------------

TEST(LruHash, GetPromotesAndPeekDoesNot)
{
    // Each script runs on a table of capacity 2; letters are keys.
    struct Case {
        const char* name;
        std::vector<std::string> script;  // "+k" put, "g k" get, "p k" peek, "u k" update
        // For example, "+a +b ga +c" leaves {a, c}: the get moves a to the most recent end, so the
        // put of c evicts b.
        Keys left;                        // recency order afterwards, least recent first
    } cases[] = {
        {"get saves a", {"+a", "+b", "ga", "+c"}, {"a", "c"}},
        {"peek does not", {"+a", "+b", "pa", "+c"}, {"b", "c"}},
        {"put of a present key does not", {"+a", "+b", "+a", "+c"}, {"b", "c"}},
        {"update keeps the place", {"+a", "+b", "ua", "+c"}, {"b", "c"}},
        {"get of an absent key changes nothing", {"+a", "+b", "gz", "+c"}, {"b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capacity 2 means the third distinct put evicts the least recent item.
        OwnedLru t(2);
        for (const std::string& s : c.script) {
            // Scripts write the operation letter followed directly by the key, so "ga" means get
            // of "a".
            std::string k = s.substr(1);
            switch (s[0]) {
            // A put of a key already present inserts nothing and does not promote it.
            case '+': xplh_put(&t.lh, k.c_str(), "v"); break;
            case 'g': xplh_get(&t.lh, k.c_str()); break;
            case 'p': xplh_peek(&t.lh, k.c_str()); break;
            // An update of a present key replaces its data where it stands in the recency list.
            case 'u': xplh_update(&t.lh, k.c_str(), "w"); break;
            }
        }
        EXPECT_EQ(recency(&t.lh), c.left);
        // Each script ends with a put of a new key into a full table, so the count is 2 in every
        // case.
        EXPECT_EQ(xplh_count(&t.lh), 2);
    }
}

TEST(LruHash, PutAndUpdateOfAPresentKey)
{
    OwnedLru t(3);
    xplh_put(&t.lh, "a", "1");
    xplh_put(&t.lh, "b", "2");
    // Clearing the log isolates the copies and frees made by the calls that follow.
    t.own.log.clear();
    // Put of a present key returns false and makes no copy at all.
    EXPECT_FALSE(xplh_put(&t.lh, "a", "x"));
    EXPECT_TRUE(t.own.log.empty());
    xplh_update(&t.lh, "a", "3");
    // Update copies the new key and data before freeing the old ones, so both the key copy and the
    // data copy of the item are replaced.
    EXPECT_EQ(t.own.log, (std::vector<std::string>{"dupkey:a", "dupdata:3", "freekey:a", "freedata:1"}));
    EXPECT_STREQ(str(xplh_peek(&t.lh, "a")), "3");
    EXPECT_EQ(recency(&t.lh), (Keys{"a", "b"}));
    // Replace of an absent key returns false and does not insert, so the count stays 2.
    EXPECT_FALSE(xplh_replace(&t.lh, "z", "x"));
    EXPECT_EQ(xplh_count(&t.lh), 2);
    // Replace of a present key returns true, changes the data in place and leaves the order a, b.
    EXPECT_TRUE(xplh_replace(&t.lh, "b", "4"));
    EXPECT_STREQ(str(xplh_peek(&t.lh, "b")), "4");
    EXPECT_EQ(recency(&t.lh), (Keys{"a", "b"}));
    // The item's own pointers are copied before they are freed.
    xp_key_data_pair_t* pair = xplh_peek_pair(&t.lh, "a");
    xplh_update(&t.lh, pair->key, pair->data);
    // Reads "3", not freed memory, because the duplicates were taken before the item's old
    // pointers were released.
    EXPECT_STREQ(str(xplh_peek(&t.lh, "a")), "3");
}

TEST(LruHash, EvictionFreesAfterTheNewCopiesAreMade)
{
    // The data of the item that is about to be evicted goes in under a new
    // key: it is duplicated before the eviction frees it.
    OwnedLru t(2);
    xplh_put(&t.lh, "old", "precious");
    xplh_put(&t.lh, "b", "2");
    t.own.log.clear();
    // "old" is least recent (peek does not promote it), so this put evicts it while its data is
    // the value being stored.
    EXPECT_TRUE(xplh_put(&t.lh, "new", xplh_peek(&t.lh, "old")));
    // Had the eviction come first, dupdata would have read the already freed "precious".
    EXPECT_EQ(t.own.log,
              (std::vector<std::string>{"dupkey:new", "dupdata:precious", "freekey:old", "freedata:precious"}));
    EXPECT_STREQ(str(xplh_peek(&t.lh, "new")), "precious");
    EXPECT_EQ(recency(&t.lh), (Keys{"b", "new"}));
}

TEST(LruHash, HandedOverPointersPassedAgainAreKept)
{
    Owners own;
    xp_lruhash_t lh;
    // With null dup callbacks the table keeps the caller's pointers as given and later releases
    // them through free_key and free_data.
    xp_init_lruhash(&lh, 4, 7, nullptr, nullptr, nullptr, free_key, nullptr, free_data);
    char* key = strdup("k");
    char* data = strdup("d");
    // The pointers are registered as live so the tracker accepts their later frees.
    own.keys.live.insert(key);
    own.data.live.insert(data);
    xplh_put(&lh, key, data);
    // Update and replace hand in the same pointers the item already holds; the live checks below
    // show the table does not free a pointer it goes on storing.
    xplh_update(&lh, key, data);
    EXPECT_TRUE(xplh_replace(&lh, key, data));
    EXPECT_TRUE(own.keys.live.count(key));
    EXPECT_TRUE(own.data.live.count(data));
    EXPECT_STREQ(str(xplh_peek(&lh, "k")), "d");
    // Closing frees each pointer once; bad_frees stays zero only if neither was freed earlier.
    xp_close_lruhash(&lh);
    EXPECT_TRUE(own.keys.live.empty());
    EXPECT_TRUE(own.data.live.empty());
    EXPECT_EQ(own.keys.bad_frees + own.data.bad_frees, 0);
}

TEST(LruHash, AddAndNewPairDoNotEvict)
{
    OwnedLru t(2);
    // Add inserts even when the key is present, so "a" now has two items, and it never evicts.
    xplh_add(&t.lh, "a", "1");
    xplh_add(&t.lh, "a", "2");
    xplh_add(&t.lh, "b", "3");
    // Three items in a table of capacity 2.
    EXPECT_EQ(xplh_count(&t.lh), 3);  // above the capacity
    xp_bool created = xp_false;
    // new_pair on an absent key inserts a copy and sets created.
    xp_key_data_pair_t* pair = xplh_new_pair(&t.lh, "c", "4", &created);
    EXPECT_TRUE(created);
    EXPECT_STREQ(str(pair->data), "4");
    EXPECT_EQ(xplh_count(&t.lh), 4);
    t.own.log.clear();
    // On a present key new_pair returns the first matching pair unchanged, with created false and
    // no copies made.
    EXPECT_EQ(xplh_new_pair(&t.lh, "a", "x", &created), xplh_peek_pair(&t.lh, "a"));
    EXPECT_FALSE(created);
    EXPECT_TRUE(t.own.log.empty());
    // xplh_new returns the existing first match's data, which is "2", the later add of "a".
    EXPECT_STREQ(str(xplh_new(&t.lh, "a", "x", nullptr)), "2");
    EXPECT_EQ(recency(&t.lh), (Keys{"a", "a", "b", "c"}));  // new_pair of a present key: no promotion
    // The next put of a new key evicts back below the capacity.
    EXPECT_TRUE(xplh_put(&t.lh, "d", "5"));
    EXPECT_EQ(recency(&t.lh), (Keys{"c", "d"}));
}

TEST(LruHash, SetCapacityTrimsButKeepsTheStoredCapacity)
{
    OwnedLru t(3);
    xplh_put(&t.lh, "a", "1");
    xplh_put(&t.lh, "b", "2");
    xplh_put(&t.lh, "c", "3");
    // The get makes a most recent: order b, c, a.
    xplh_get(&t.lh, "a");
    // Trimming to 1 evicts from the least recent end, b then c, and returns the number evicted.
    EXPECT_EQ(xplh_set_capacity(&t.lh, 1), 2);
    EXPECT_EQ(recency(&t.lh), (Keys{"a"}));
    // set_capacity only trims; the capacity used by later puts stays 3.
    EXPECT_EQ(t.lh.capacity, 3);
    xplh_put(&t.lh, "d", "4");
    xplh_put(&t.lh, "e", "5");
    EXPECT_EQ(recency(&t.lh), (Keys{"a", "d", "e"}));  // still evicts at 3
    // A fourth item would exceed 3, so a, the least recent, is evicted.
    xplh_put(&t.lh, "f", "6");
    EXPECT_EQ(recency(&t.lh), (Keys{"d", "e", "f"}));
    // A limit above the count of 3 evicts nothing.
    EXPECT_EQ(xplh_set_capacity(&t.lh, 5), 0);
    EXPECT_EQ(xplh_set_capacity(&t.lh, -1), 3);  // a negative count empties it
    EXPECT_EQ(xplh_count(&t.lh), 0);
    EXPECT_EQ(xplh_set_capacity(&t.lh, 0), 0);
}

TEST(LruHash, CapacityZeroIsStoredAsGiven)
{
    OwnedLru t(0);
    // Zero is not replaced by a default.
    EXPECT_EQ(t.lh.capacity, 0);
    // The first put on an empty table inserts, as there is nothing to evict.
    EXPECT_TRUE(xplh_put(&t.lh, "a", "1"));
    EXPECT_EQ(recency(&t.lh), (Keys{"a"}));
    // Any put of a new key now evicts down to nothing first, so a capacity-0 table holds at most
    // one item through put.
    EXPECT_TRUE(xplh_put(&t.lh, "b", "2"));  // evicts whatever is there, then inserts
    EXPECT_EQ(recency(&t.lh), (Keys{"b"}));
}

TEST(LruHash, RemoveLruAndClear)
{
    OwnedLru t(4);
    xplh_remove_lru(&t.lh);  // empty: nothing happens
    xplh_put(&t.lh, "a", "1");
    xplh_put(&t.lh, "b", "2");
    xplh_put(&t.lh, "c", "3");
    // Removes "a", the least recent.
    xplh_remove_lru(&t.lh);
    EXPECT_EQ(recency(&t.lh), (Keys{"b", "c"}));
    // Clear frees every copy, which the live set confirms, and leaves the table usable.
    xplh_clear(&t.lh);
    EXPECT_EQ(xplh_count(&t.lh), 0);
    EXPECT_TRUE(recency(&t.lh).empty());
    EXPECT_TRUE(t.own.keys.live.empty());
    xplh_remove_lru(&t.lh);
    xplh_put(&t.lh, "x", "1");
    xplh_put(&t.lh, "y", "2");
    xplh_remove_lru(&t.lh);
    EXPECT_EQ(recency(&t.lh), (Keys{"y"}));
    // Reset also empties the table, and puts work afterwards.
    xplh_reset(&t.lh);
    EXPECT_EQ(xplh_count(&t.lh), 0);
    xplh_put(&t.lh, "z", "3");
    EXPECT_EQ(recency(&t.lh), (Keys{"z"}));
}

TEST(LruHash, CompareReceivesTheSearchedKeyFirst)
{
    // One bucket and duplicated keys: every lookup compares against stored
    // copies, never against the searched pointer itself.
    static std::vector<std::pair<const void*, const void*>> calls;
    auto logging = [](const void* a, const void* b) -> int {
        calls.emplace_back(a, b);
        // Returns strcmp's result so lookups keep working while every call is recorded.
        return std::strcmp(str(a), str(b));
    };
    using Run = void (*)(xp_lruhash_t*, const char*);
    struct Case {
        const char* name;
        Run run;
    } cases[] = {
        {"put", [](xp_lruhash_t* lh, const char* k) { xplh_put(lh, k, "v"); }},
        {"update", [](xp_lruhash_t* lh, const char* k) { xplh_update(lh, k, "v"); }},
        {"replace", [](xp_lruhash_t* lh, const char* k) { xplh_replace(lh, k, "v"); }},
        {"new_pair", [](xp_lruhash_t* lh, const char* k) { xplh_new_pair(lh, k, "v", nullptr); }},
        {"get", [](xp_lruhash_t* lh, const char* k) { xplh_get(lh, k); }},
        {"peek", [](xp_lruhash_t* lh, const char* k) { xplh_peek(lh, k); }},
        {"get_pair", [](xp_lruhash_t* lh, const char* k) { xplh_get_pair(lh, k); }},
        {"peek_pair", [](xp_lruhash_t* lh, const char* k) { xplh_peek_pair(lh, k); }},
        {"get_all", [](xp_lruhash_t* lh, const char* k) { xplh_get_all(lh, k, nullptr); }},
        {"peek_all", [](xp_lruhash_t* lh, const char* k) { xplh_peek_all(lh, k, nullptr); }},
        {"get_first/next",
         [](xp_lruhash_t* lh, const char* k) {
             xp_lruhash_keyenum_t ctx;
             void* d;
             // The empty body lets the walk run through every match of the key.
             for (bool ok = xplh_get_first(lh, k, &ctx, &d); ok; ok = xplh_get_next(lh, &ctx, &d)) {
             }
         }},
        {"peek_first/next",
         [](xp_lruhash_t* lh, const char* k) {
             xp_lruhash_keyenum_t ctx;
             void* d;
             for (bool ok = xplh_peek_first(lh, k, &ctx, &d); ok; ok = xplh_peek_next(lh, &ctx, &d)) {
             }
         }},
        {"contains", [](xp_lruhash_t* lh, const char* k) { xplh_contains(lh, k); }},
        {"find_item", [](xp_lruhash_t* lh, const char* k) { __xplh_find_item(lh, 0, k); }},
        {"del", [](xp_lruhash_t* lh, const char* k) { xplh_del(lh, k); }},
        {"del_all", [](xp_lruhash_t* lh, const char* k) { xplh_del_all(lh, k); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owners own;
        xp_lruhash_t lh;
        // Ten slots, three buckets, but every item in bucket 0, so each lookup walks one chain of
        // four.
        xp_init_lruhash(&lh, 10, 3, all_in_one_bucket, logging, dup_key, free_key, dup_data, free_data);
        // Two "k" items among other keys make comparisons meet both matches and non-matches.
        xplh_add(&lh, "k", "1");
        xplh_add(&lh, "a", "2");
        xplh_add(&lh, "k", "3");
        xplh_add(&lh, "z", "4");
        // Snapshot of the key copies made by dup_key, the only pointers allowed as the compare's
        // second argument.
        std::set<const void*> stored(own.keys.live.begin(), own.keys.live.end());
        calls.clear();
        // The searched key lives in its own string, so its pointer differs from every stored copy.
        std::string key = "k";
        c.run(&lh, key.c_str());
        // Each operation must compare at least once; an empty log would make the loop below prove
        // nothing.
        EXPECT_FALSE(calls.empty());
        for (auto& [searched, item_key] : calls) {
            // The searched pointer is always the first argument and a stored copy always the
            // second.
            EXPECT_EQ(searched, key.c_str());
            EXPECT_TRUE(stored.count(item_key));
        }
        xp_close_lruhash(&lh);
        EXPECT_EQ(own.keys.bad_frees + own.data.bad_frees, 0);
    }
}

// ---- multimap lookups ------------------------------------------------------------

TEST(LruHash, MultimapLookups)
{
    OwnedLru t(10);
    xplh_add(&t.lh, "k", "1");
    xplh_put(&t.lh, "x", "x");
    xplh_add(&t.lh, "k", "2");
    xplh_put(&t.lh, "y", "y");
    // Add puts a new item at the front of its chain, so the first match is the newest, "2".
    EXPECT_STREQ(str(xplh_peek(&t.lh, "k")), "2");  // the newest first
    // A null array still yields the match count.
    EXPECT_EQ(xplh_peek_all(&t.lh, "k", nullptr), 2);
    EXPECT_EQ(recency(&t.lh), (Keys{"k", "x", "k", "y"}));

    xp_array_t ar;
    // A starting size of 2 and null callbacks, so the array only holds data pointers the table
    // keeps owning.
    xp_init_array(&ar, 2, nullptr, nullptr);
    // Both matches are promoted in chain order, "2" then "1", and so end at the most recent end.
    EXPECT_EQ(xplh_get_all(&t.lh, "k", &ar), 2);  // marks both, in chain order
    ASSERT_EQ(xpar_count(&ar), 2);
    EXPECT_STREQ(str(xpar_item(&ar, 0)), "2");
    EXPECT_STREQ(str(xpar_item(&ar, 1)), "1");
    EXPECT_EQ(recency(&t.lh), (Keys{"x", "y", "k", "k"}));
    // Empties ar before reuse; the lookup with no match then leaves it at zero items.
    xpar_forget_all(&ar);
    EXPECT_EQ(xplh_get_all(&t.lh, "none", &ar), 0);
    EXPECT_EQ(xpar_count(&ar), 0);
    // With a null array get_all still counts and promotes.
    EXPECT_EQ(xplh_get_all(&t.lh, "x", nullptr), 1);  // counts and marks without an array
    EXPECT_EQ(recency(&t.lh), (Keys{"y", "k", "k", "x"}));
    xp_close_array(&ar);

    // Cursor walks: the get form marks each item it returns.
    xp_lruhash_keyenum_t ctx;
    void* data = nullptr;
    std::vector<std::string> walked;
    for (bool ok = xplh_peek_first(&t.lh, "k", &ctx, &data); ok; ok = xplh_peek_next(&t.lh, &ctx, &data))
        walked.push_back(str(data));
    EXPECT_EQ(walked, (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(recency(&t.lh), (Keys{"y", "k", "k", "x"}));
    // Copy of the cursor at the last match, to show a failed step leaves it there.
    xp_lruhash_keyenum_t end = ctx;
    // Past the last match peek_next returns false without moving ctx or overwriting data.
    EXPECT_FALSE(xplh_peek_next(&t.lh, &ctx, &data));
    EXPECT_EQ(ctx.item, end.item);
    EXPECT_STREQ(str(data), "1");

    // get_first promotes only the item it returns: "2" moves past x, giving y, k, x, k.
    ASSERT_TRUE(xplh_get_first(&t.lh, "k", &ctx, &data));
    EXPECT_STREQ(str(data), "2");
    EXPECT_EQ(recency(&t.lh), (Keys{"y", "k", "x", "k"}));
    EXPECT_STREQ(str(xplh_peek_pair(&t.lh, "x")->data), "x");
    // get_next promotes "1", so both k items end after x.
    ASSERT_TRUE(xplh_get_next(&t.lh, &ctx, &data));
    EXPECT_STREQ(str(data), "1");
    EXPECT_FALSE(xplh_get_next(&t.lh, &ctx, &data));
    EXPECT_EQ(recency(&t.lh), (Keys{"y", "x", "k", "k"}));

    void* untouched = &ctx;
    // No match: returns false with a null cursor and leaves the data pointer unchanged.
    EXPECT_FALSE(xplh_get_first(&t.lh, "none", nullptr, &untouched));
    EXPECT_EQ(untouched, &ctx);
    EXPECT_TRUE(xplh_contains(&t.lh, "y"));
    EXPECT_EQ(recency(&t.lh), (Keys{"y", "x", "k", "k"}));  // contains does not mark
    EXPECT_NE(xplh_get_pair(&t.lh, "y"), nullptr);
    EXPECT_EQ(recency(&t.lh), (Keys{"x", "k", "k", "y"}));

    // Del removes the first match only, the newest "2".
    EXPECT_TRUE(xplh_del(&t.lh, "k"));  // the newest
    EXPECT_STREQ(str(xplh_peek(&t.lh, "k")), "1");
    xplh_add(&t.lh, "k", "3");
    // The argument is a stored key copy; both items, including the one owning that copy, are
    // counted, and the destructor's bad_frees check covers the frees.
    EXPECT_EQ(xplh_del_all(&t.lh, xplh_peek_pair(&t.lh, "k")->key), 2);  // a stored key as argument
    EXPECT_FALSE(xplh_del(&t.lh, "k"));
    EXPECT_EQ(xplh_del_all(&t.lh, "k"), 0);
    // Only x and y remain, in their earlier relative order.
    EXPECT_EQ(recency(&t.lh), (Keys{"x", "y"}));
}

// ---- enumeration ---------------------------------------------------------------------

TEST(LruHashEnum, WalksBothWaysAndDeletes)
{
    OwnedLru t(10);
    for (const char* k : {"a", "b", "c", "d", "e"}) xplh_put(&t.lh, k, k);
    // Heap-allocated enumerator, released with xp_destroy_lruhashenum.
    xp_lruhashenum_t* e = xp_create_lruhashenum(&t.lh);
    Keys back;
    while (xplhe_prev(e)) back.push_back(str(e->cur->key));
    EXPECT_EQ(back, (Keys{"e", "d", "c", "b", "a"}));
    xp_destroy_lruhashenum(e);

    struct Case {
        const char* name;
        std::string doomed;  // keys to delete
    } cases[] = {{"all", "abcde"}, {"first and last", "ae"}, {"middle", "bcd"}, {"none", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedLru u(10);
        for (const char* k : {"a", "b", "c", "d", "e"}) xplh_put(&u.lh, k, k);
        xp_lruhashenum_t en;
        xp_init_lruhashenum(&en, &u.lh);
        // Without a current item there is nothing to delete.
        EXPECT_FALSE(xplhe_del(&en));  // no current item yet
        Keys seen, left;
        bool ok = xplhe_next(&en);
        while (ok) {
            std::string k = str(en.cur->key);
            seen.push_back(k);
            // xplhe_del removes the current item and moves on as next would, returning whether
            // another item exists; seen therefore lists all five in every case.
            ok = c.doomed.find(k) != std::string::npos ? xplhe_del(&en) : xplhe_next(&en);
        }
        for (const char* k : {"a", "b", "c", "d", "e"})
            if (c.doomed.find(k) == std::string::npos) left.push_back(k);
        EXPECT_EQ(seen, (Keys{"a", "b", "c", "d", "e"}));
        EXPECT_EQ(recency(&u.lh), left);
        EXPECT_EQ(xplh_count(&u.lh), static_cast<int>(left.size()));
    }
}

TEST(LruHash, EnumerateByBucket)
{
    // Five buckets with prefix hashing, so each key's bucket is its leading number.
    OwnedLru t(10, 5, bucket_prefix_hash);
    for (const char* k : {"0:a", "2:b", "2:c", "4:d"}) xplh_put(&t.lh, k, k);
    // The get changes recency but not bucket chains; before records the order enumeration must
    // leave intact.
    xplh_get(&t.lh, "0:a");
    Keys before = recency(&t.lh);
    // Returning true asks for the walk to continue.
    auto collect = [](void* param, xp_key_data_pair_t* pair) -> xp_bool {
        static_cast<Keys*>(param)->push_back(str(pair->key));
        return xp_true;
    };
    struct Case {
        int start, end;
        Keys keys;
    } cases[] = {{-1, 99, {"0:a", "2:c", "2:b", "4:d"}}, {1, 3, {"2:c", "2:b"}}, {4, 5, {"4:d"}}, {3, 4, {}}};
    for (const Case& c : cases) {
        Keys seen;
        // The return value is the number of items the callback accepted.
        EXPECT_EQ(xplh_enumerate_ex(&t.lh, collect, &seen, c.start, c.end), static_cast<int>(c.keys.size()));
        EXPECT_EQ(seen, c.keys);
    }
    int calls = 0;
    auto stop_third = [](void* n, xp_key_data_pair_t*) -> xp_bool {
        // Returns false on its third call.
        return ++*static_cast<int*>(n) < 3 ? xp_true : xp_false;
    };
    // Two items are counted; the one the callback refused is not.
    EXPECT_EQ(xplh_enumerate(&t.lh, stop_third, &calls), 2);
    // Enumeration promotes nothing.
    EXPECT_EQ(recency(&t.lh), before);
}

// ---- statistics and rehash -----------------------------------------------------------

TEST(LruHash, StatisticOfChainDepths)
{
    struct Case {
        std::vector<const char*> keys;
        // Mean and population variance of each item's depth in its chain, first item depth 1.
        double mean, variance;
    } cases[] = {
        {{}, 0.0, 0.0},
        {{"0:a", "0:b", "1:c", "2:d"}, 1.25, 0.1875},
        {{"0:a", "0:b", "0:c"}, 2.0, 2.0 / 3.0},
    };
    for (const Case& c : cases) {
        OwnedLru t(10, 3, bucket_prefix_hash);
        for (const char* k : c.keys) xplh_put(&t.lh, k, k);
        // Both outputs start at -1 to show the empty case writes zeros rather than leaving them.
        double mean = -1, variance = -1;
        xplh_statistic(&t.lh, &mean, &variance);
        EXPECT_DOUBLE_EQ(mean, c.mean);
        EXPECT_NEAR(variance, c.variance, 1e-12);
    }
}

TEST(LruHash, RehashKeepsRecencyAndReversesChains)
{
    OwnedLru t(10, 3, all_in_one_bucket);
    xplh_rehash(&t.lh);  // empty: nothing happens
    xplh_add(&t.lh, "k", "1");
    xplh_add(&t.lh, "k", "2");
    xplh_add(&t.lh, "k", "3");
    xplh_put(&t.lh, "z", "z");
    // Promotes the first match, the newest "k" (data "3").
    xplh_get(&t.lh, "k");
    Keys before = recency(&t.lh);
    t.own.log.clear();
    xplh_rehash(&t.lh);
    // Rehash relinks items without copying or freeing anything.
    EXPECT_TRUE(t.own.log.empty());
    EXPECT_EQ(recency(&t.lh), before);
    xp_array_t ar;
    xp_init_array(&ar, 4, nullptr, nullptr);
    // After rehash the chain is reversed: the first match is now "1" and the last "3".
    xplh_peek_all(&t.lh, "k", &ar);
    ASSERT_EQ(xpar_count(&ar), 3);
    EXPECT_STREQ(str(xpar_item(&ar, 0)), "1");
    EXPECT_STREQ(str(xpar_item(&ar, 2)), "3");
    xp_close_array(&ar);
    // After a change of hash function the items are found again only once
    // the rehash has moved them to their new buckets.
    t.lh.hasher = [](const void* key, unsigned size) -> unsigned { return str(key)[0] % size; };
    // Lookups use the new hasher, so z is sought in a bucket it has not been moved to.
    EXPECT_EQ(xplh_peek(&t.lh, "z"), nullptr);
    xplh_rehash(&t.lh);
    // After rehash z is linked in exactly the bucket the new hasher computes.
    EXPECT_NE(__xplh_find_item(&t.lh, 'z' % 3, "z"), nullptr);
    EXPECT_STREQ(str(xplh_peek(&t.lh, "z")), "z");
    EXPECT_EQ(xplh_peek_all(&t.lh, "k", nullptr), 3);
    EXPECT_EQ(recency(&t.lh), before);
}

TEST(LruHash, RehashCollectsBucketByBucketUpwards)
{
    // Merging three buckets into one shows the collection order: the items
    // of the first bucket are collected first and so end up deepest.
    OwnedLru t(10, 3, bucket_prefix_hash);
    for (const char* k : {"0:a", "1:b", "2:c", "2:d"}) xplh_put(&t.lh, k, "v");
    t.lh.hasher = all_in_one_bucket;
    // Buckets are emptied from 0 upward, each item inserted at the front of the new chain: 0:a,
    // then 1:b before it, then 2:d and 2:c (bucket 2 held 2:d, 2:c) giving 2:c, 2:d, 1:b, 0:a.
    xplh_rehash(&t.lh);
    Keys chain;
    // Enumeration walks bucket chains front to back, so it shows the chain order.
    xplh_enumerate(
        &t.lh,
        [](void* param, xp_key_data_pair_t* pair) -> xp_bool {
            static_cast<Keys*>(param)->push_back(str(pair->key));
            return xp_true;
        },
        &chain);
    EXPECT_EQ(chain, (Keys{"2:c", "2:d", "1:b", "0:a"}));
}

// ---- the header internals, as the thread-safe table uses them ----------------------------

TEST(LruHashInternals, LinkForeignItems)
{
    // The thread-safe table allocates its own, larger items and links them
    // with the inline operations; itemcount is not touched by them.
    struct BigItem {
        // The list item is the first member, so a pointer to it is also a pointer to the whole
        // BigItem.
        xp_lruhashitem_t li;
        int refcnt;
    };
    xp_lruhash_t lh;
    // Capacity 0 and null callbacks: the inline operations store the key and data pointers as
    // given.
    xp_init_lruhash(&lh, 0, 5, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    BigItem items[3];
    const char* keys[] = {"a", "b", "c"};
    for (int i = 0; i < 3; i++) {
        // Init set a default hasher although null was passed.
        int bucket = static_cast<int>(lh.hasher(keys[i], 5));
        // Links the item into its bucket chain and at the most recent end of the recency list, and
        // records the bucket in the item.
        __xplh_insert_item(&lh, &items[i].li, bucket, keys[i], keys[i]);
        EXPECT_EQ(items[i].li.bucket, bucket);
        EXPECT_EQ(__xplh_find_item(&lh, bucket, keys[i]), &items[i].li);
    }
    // The inline operations leave itemcount untouched, so the count stays 0 with three items
    // linked.
    EXPECT_EQ(xplh_count(&lh), 0);
    EXPECT_EQ(lh.lsthead.l_next, &items[0].li);  // least recent
    EXPECT_EQ(lh.lsthead.l_prev, &items[2].li);  // most recent
    // The list head is a sentinel marked with bucket -1.
    EXPECT_EQ(lh.lsthead.bucket, -1);
    // Removal unlinks the item from both its chain and the recency list.
    __xplh_remove_item(&lh, &items[1].li);
    EXPECT_EQ(__xplh_find_item(&lh, items[1].li.bucket, "b"), nullptr);
    EXPECT_EQ(items[0].li.l_next, &items[2].li);
    __xplh_remove_item(&lh, &items[0].li);
    __xplh_remove_item(&lh, &items[2].li);
    // An empty recency list is the head pointing to itself.
    EXPECT_EQ(lh.lsthead.l_next, reinterpret_cast<xp_lruhashitem_t*>(&lh.lsthead));
    // Each empty bucket head likewise points to itself.
    for (int b = 0; b < 5; b++) EXPECT_EQ(lh.table[b].h_next, reinterpret_cast<xp_lruhashitem_t*>(&lh.table[b]));
    xp_close_lruhash(&lh);

    // The heap form pairs xp_create_lruhash with xp_destroy_lruhash; one bucket and capacity 1.
    xp_lruhash_t* heap = xp_create_lruhash(1, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    xplh_put(heap, "a", "1");
    xp_destroy_lruhash(heap);
}

// ---- model-based: random operations against a reference LRU ---------------------------

// The reference keeps the recency order as a list of item ids (least recent
// first) and, per key, the ids of its items in chain order (first match first).
struct ReferenceLru {
    struct Item {
        std::string key, data;
        // Position in order, so touch and remove need no search; std::list iterators stay valid
        // while other elements are erased.
        std::list<int>::iterator pos;
    };
    int capacity;
    // Ids are never reused, so an id names one item for its whole life.
    int next_id = 0;
    std::list<int> order;
    std::map<int, Item> items;
    // Front of each deque is the first match, mirroring the table's insertion at the chain front;
    // removed keys keep an empty deque.
    std::map<std::string, std::deque<int>> chains;

    explicit ReferenceLru(int cap) : capacity(cap) {}
    int count() const { return static_cast<int>(items.size()); }
    bool present(const std::string& k) const
    {
        // A key can map to an empty deque after its items are removed, so presence needs both
        // checks.
        auto it = chains.find(k);
        return it != chains.end() && !it->second.empty();
    }
    void remove(int id)
    {
        Item& item = items[id];
        auto& chain = chains[item.key];
        // The id must be in its key's chain; remove is only called for live ids.
        chain.erase(std::find(chain.begin(), chain.end(), id));
        order.erase(item.pos);
        items.erase(id);
    }
    void insert(const std::string& k, const std::string& d)
    {
        int id = next_id++;
        order.push_back(id);
        // New items start at the most recent end, as in the table.
        items[id] = Item{k, d, std::prev(order.end())};
        chains[k].push_front(id);
    }
    void touch(int id)
    {
        // Moves an item to the most recent end, as get does in the table.
        order.erase(items[id].pos);
        order.push_back(id);
        items[id].pos = std::prev(order.end());
    }
    void evict_for_new()
    {
        while (count() >= capacity && !order.empty()) remove(order.front());
    }
    Keys recency() const
    {
        Keys out;
        // Pairs key with data so both the order and each item's current data are compared.
        for (int id : order) out.push_back(items.at(id).key + "=" + items.at(id).data);
        return out;
    }
};

// Builds the same key=data form from the table, least recent first.
Keys recency_with_data(xp_lruhash_t* lh)
{
    Keys out;
    xp_lruhashenum_t e;
    xp_init_lruhashenum(&e, lh);
    while (xplhe_next(&e)) out.push_back(std::string(str(e.cur->key)) + "=" + str(e.cur->data));
    return out;
}

TEST(LruHashModel, RandomOperationsMatchAReferenceLru)
{
    const int capacity = 12;
    OwnedLru t(capacity, 5);
    ReferenceLru ref(capacity);
    // A fixed seed makes any failing step reproducible.
    std::mt19937 rng(42017);
    // Uniform enough for choosing among n values, from 0 to n-1.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    xp_array_t ar;
    xp_init_array(&ar, 8, nullptr, nullptr);

    for (int step = 0; step < 4000; step++) {
        // Twenty keys keep collisions and duplicate-key items frequent.
        std::string key = xp_test::numbered("k", pick(20));
        // Data differs at every step, so a stale value shows up in the comparisons.
        std::string data = xp_test::numbered("d", step);
        bool present = ref.present(key);
        // op in 0..99 picks each operation with the width of its band below.
        int op = pick(100);
        SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " " << key);
        if (op < 20) {
            // Put reports true only for a new key, and evicts before inserting.
            EXPECT_EQ(xplh_put(&t.lh, key.c_str(), data.c_str()), !present);
            if (!present) {
                ref.evict_for_new();
                ref.insert(key, data);
            }
        } else if (op < 28) {
            xplh_update(&t.lh, key.c_str(), data.c_str());
            if (present) {
                // Update changes the first match's data without promotion; for an absent key it
                // behaves like put.
                ref.items[ref.chains[key].front()].data = data;
            } else {
                ref.evict_for_new();
                ref.insert(key, data);
            }
        } else if (op < 32) {
            EXPECT_EQ(xplh_replace(&t.lh, key.c_str(), data.c_str()), present);
            if (present) ref.items[ref.chains[key].front()].data = data;
        } else if (op < 38) {
            // Add never evicts, so the count may exceed capacity.
            xplh_add(&t.lh, key.c_str(), data.c_str());
            ref.insert(key, data);
        } else if (op < 42) {
            xp_bool created;
            void* got = xplh_new(&t.lh, key.c_str(), data.c_str(), &created);
            // xplh_new inserts without eviction only when the key is absent; either way it returns
            // the first match's data.
            EXPECT_EQ(created, !present);
            if (!present) ref.insert(key, data);
            EXPECT_EQ(str(got), ref.items[ref.chains[key].front()].data);
        } else if (op < 58) {
            // Get promotes only the first match.
            void* got = xplh_get(&t.lh, key.c_str());
            EXPECT_EQ(got != nullptr, present);
            if (present) {
                int id = ref.chains[key].front();
                EXPECT_EQ(str(got), ref.items[id].data);
                ref.touch(id);
            }
        } else if (op < 64) {
            void* got = xplh_peek(&t.lh, key.c_str());
            EXPECT_EQ(got != nullptr, present);
        } else if (op < 70) {
            xpar_forget_all(&ar);
            // ops 64 to 66 use get_all, 67 to 69 peek_all.
            bool get = op < 67;
            int n = get ? xplh_get_all(&t.lh, key.c_str(), &ar) : xplh_peek_all(&t.lh, key.c_str(), &ar);
            std::deque<int> ids = ref.chains[key];
            ASSERT_EQ(n, static_cast<int>(ids.size()));
            for (int i = 0; i < n; i++) {
                EXPECT_EQ(str(xpar_item(&ar, i)), ref.items[ids[static_cast<size_t>(i)]].data);
                // get_all promotes matches in chain order, so touching in that order keeps both
                // models equal.
                if (get) ref.touch(ids[static_cast<size_t>(i)]);
            }
        } else if (op < 74) {
            // A cursor walk that stops half-way.
            xp_lruhash_keyenum_t ctx;
            void* d = nullptr;
            std::deque<int> ids = ref.chains[key];
            // Half the matches plus one: one match gives 1, three give 2.
            size_t want = ids.size() / 2 + 1;
            size_t got = 0;
            for (bool ok = xplh_get_first(&t.lh, key.c_str(), &ctx, &d); ok && got < want;
                 ok = ++got < want && xplh_get_next(&t.lh, &ctx, &d)) {
                EXPECT_EQ(str(d), ref.items[ids[got]].data);
                ref.touch(ids[got]);
            }
            EXPECT_EQ(got, ids.empty() ? 0 : want);
        } else if (op < 82) {
            EXPECT_EQ(xplh_del(&t.lh, key.c_str()), present);
            // Del removes the first match.
            if (present) ref.remove(ref.chains[key].front());
        } else if (op < 85) {
            std::deque<int> ids = ref.chains[key];
            EXPECT_EQ(xplh_del_all(&t.lh, key.c_str()), static_cast<int>(ids.size()));
            for (int id : ids) ref.remove(id);
        } else if (op < 88) {
            xplh_remove_lru(&t.lh);
            if (!ref.order.empty()) ref.remove(ref.order.front());
        } else if (op < 90) {
            // A limit from 0 to 13; the reference's capacity stays 12, like the table's stored
            // capacity.
            int cap = pick(capacity + 2);
            int evicted = 0;
            while (ref.count() > cap) {
                ref.remove(ref.order.front());
                evicted++;
            }
            EXPECT_EQ(xplh_set_capacity(&t.lh, cap), evicted);
        } else if (op < 95) {
            // Delete through the recency enumerator every item whose data ends in 1.
            xp_lruhashenum_t e;
            xp_init_lruhashenum(&e, &t.lh);
            bool ok = xplhe_next(&e);
            while (ok) ok = str(e.cur->data)[strlen(str(e.cur->data)) - 1] == '1' ? xplhe_del(&e) : xplhe_next(&e);
            std::vector<int> doomed;
            for (auto& [id, item] : ref.items)
                if (item.data.back() == '1') doomed.push_back(id);
            for (int id : doomed) ref.remove(id);
        } else if (op < 97) {
            xplh_rehash(&t.lh);
            // Items of one key always share a bucket, so rehash reverses each key's chain.
            for (auto& [k, ids] : ref.chains) std::reverse(ids.begin(), ids.end());
        } else if (op < 98) {
            xplh_clear(&t.lh);
            while (!ref.order.empty()) ref.remove(ref.order.front());
        } else {
            xp_key_data_pair_t* pair = xplh_peek_pair(&t.lh, key.c_str());
            EXPECT_EQ(pair != nullptr, present);
            if (pair) xplh_update(&t.lh, pair->key, pair->data);  // own pointers
        }

        // After every step the count, the live copies of keys and data, and the full recency order
        // with data must agree.
        ASSERT_EQ(xplh_count(&t.lh), ref.count());
        ASSERT_EQ(static_cast<int>(t.own.keys.live.size()), ref.count());
        ASSERT_EQ(static_cast<int>(t.own.data.live.size()), ref.count());
        ASSERT_EQ(recency_with_data(&t.lh), ref.recency());
        // Every 20 steps each key's chain order is compared too, including keys whose deque is
        // empty.
        if (step % 20 == 0) {
            for (auto& [k, ids] : ref.chains) {
                xpar_forget_all(&ar);
                ASSERT_EQ(xplh_peek_all(&t.lh, k.c_str(), &ar), static_cast<int>(ids.size())) << k;
                for (int i = 0; i < xpar_count(&ar); i++)
                    ASSERT_EQ(str(xpar_item(&ar, i)), ref.items[ids[static_cast<size_t>(i)]].data) << k;
            }
        }
    }
    xp_close_array(&ar);
}

}  // namespace

// Where size_t has 32 bits, 2^30 bucket heads pass 2^32 bytes: the wrapped
// product bought a block far smaller than the heads then written into it.
#if SIZE_MAX <= UINT32_MAX
TEST(LruHashDeathTest, BucketBytesPastSizeTRunOutOfMemoryInsteadOfWrapping)
{
    // 1 << 30 bucket heads; EXPECT_EXIT runs the call in a child process that must end through
    // xptest::aborted with "out of memory" in its output.
    EXPECT_EXIT(xp_create_lruhash(1, 1 << 30, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                xptest::aborted(), "out of memory");
}
#endif
