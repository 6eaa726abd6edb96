/*
 * Exercises a chained hash table library: the prime bucket-size constants, the seed table and
 * rotate hash, map-style insertion (put, update, replace, new_pair), multimap adds with per-key
 * cursors, whole-table enumeration with deletion, and statistics, rehash and clear. Tables are
 * built either on the heap with create/destroy or in place with init/close. Small hash functions
 * steer keys into chosen buckets, so chain order becomes observable. Owners callbacks log each
 * duplicate and free and track live copies, so tests can check ownership and call order. A final
 * test runs random operations against a std::map of deques and compares counts, ownership and
 * per-key order.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/numbered.h"
#include "support/owned_strings.h"

namespace {

using xptest::Owners;
// Shorthands for the Owners functions that the ownership-tracking tables receive as their key and
// data duplicate and free callbacks.
constexpr auto dup_key = &Owners::dup_key;
constexpr auto dup_data = &Owners::dup_data;
constexpr auto free_key = &Owners::free_key;
constexpr auto free_data = &Owners::free_data;

// ---- helpers ---------------------------------------------------------------

// Keys "<bucket>:<anything>" land in the bucket their number names, so tests
// can lay out chains exactly.
unsigned bucket_prefix_hash(const void* key, unsigned hashsize)
{
    // atoi reads the leading digits and stops at the colon, so "2:b" yields 2; the modulo keeps
    // the bucket in range, e.g. "9:x" in a 7-bucket table lands in bucket 2.
    return static_cast<unsigned>(std::atoi(static_cast<const char*>(key))) % hashsize;
}

// Sends every key to bucket 0, so the whole table is a single chain and insertion order shows
// directly in enumeration.
unsigned all_in_one_bucket(const void*, unsigned) { return 0; }

// Casts stored void pointers back to C strings; every key and data value in these tests is a
// string.
const char* str(const void* p) { return static_cast<const char*>(p); }

// Every item as "key=data", in bucket order, each chain from its head.
std::vector<std::string> items_in_order(xp_hashtable_t* ht)
{
    // The vector travels through the callback's param pointer; returning true each time lets
    // xpht_enumerate visit every item.
    std::vector<std::string> out;
    xpht_enumerate(
        ht,
        [](void* param, xp_key_data_pair_t* pair) -> xp_bool {
            static_cast<std::vector<std::string>*>(param)->push_back(std::string(str(pair->key)) + "=" +
                                                                      str(pair->data));
            return xp_true;
        },
        &out);
    return out;
}

// Collects every data value stored under key, in chain order, through xpht_get_all.
std::vector<std::string> all_data(xp_hashtable_t* ht, const char* key)
{
    xp_array_t ar;
    // No duplicate or free callbacks, so the array holds the table's own data pointers, which are
    // copied into std::string before the array is closed.
    xp_init_array(&ar, 4, nullptr, nullptr);
    int n = xpht_get_all(ht, key, &ar);
    std::vector<std::string> out;
    for (int i = 0; i < xpar_count(&ar); i++) out.push_back(str(xpar_item(&ar, i)));
    xp_close_array(&ar);
    // The array starts empty, so the count xpht_get_all returns must equal the number of items
    // read back.
    EXPECT_EQ(n, static_cast<int>(out.size()));
    return out;
}

// The rotate hash as written out in its definition: one byte at a time.
uint32_t reference_rotate(const unsigned char* p, size_t n)
{
    // The seed is picked by the first byte (index 0 for the empty string). Then each byte rotates
    // the word left by 4 and XORs in the byte sign-extended through signed char, so 0x80
    // contributes 0xFFFFFF80.
    uint32_t h = xp_hash_randseed[n ? p[0] : 0];
    for (size_t i = 0; i < n; i++) h = ((h << 4) | (h >> 28)) ^ static_cast<uint32_t>(static_cast<signed char>(p[i]));
    return h;
}

bool is_prime(long n)
{
    // Trial division up to the square root; d * d stays within long for the largest value tested
    // here.
    if (n < 2) return false;
    for (long d = 2; d * d <= n; d++)
        if (n % d == 0) return false;
    return true;
}

// ---- prime sizes, seed table, rotate hash -----------------------------------

TEST(HashSize, EveryValueIsTheSmallestPrimeAboveItsName)
{
// Token pasting pairs each number with its constant, e.g. XP_SIZE_CASE(90) becomes {90,
// XP_HASH_SIZE_90}.
#define XP_SIZE_CASE(n) {n, XP_HASH_SIZE_##n}
    struct Case {
        long n;
        long value;
    } cases[] = {
        XP_SIZE_CASE(10),       XP_SIZE_CASE(20),       XP_SIZE_CASE(30),       XP_SIZE_CASE(40),
        XP_SIZE_CASE(50),       XP_SIZE_CASE(60),       XP_SIZE_CASE(70),       XP_SIZE_CASE(80),
        XP_SIZE_CASE(90),       XP_SIZE_CASE(100),      XP_SIZE_CASE(200),      XP_SIZE_CASE(300),
        XP_SIZE_CASE(400),      XP_SIZE_CASE(500),      XP_SIZE_CASE(600),      XP_SIZE_CASE(700),
        XP_SIZE_CASE(800),      XP_SIZE_CASE(900),      XP_SIZE_CASE(1000),     XP_SIZE_CASE(2000),
        XP_SIZE_CASE(3000),     XP_SIZE_CASE(4000),     XP_SIZE_CASE(5000),     XP_SIZE_CASE(6000),
        XP_SIZE_CASE(7000),     XP_SIZE_CASE(8000),     XP_SIZE_CASE(9000),     XP_SIZE_CASE(10000),
        XP_SIZE_CASE(20000),    XP_SIZE_CASE(30000),    XP_SIZE_CASE(40000),    XP_SIZE_CASE(50000),
        XP_SIZE_CASE(60000),    XP_SIZE_CASE(70000),    XP_SIZE_CASE(80000),    XP_SIZE_CASE(90000),
        XP_SIZE_CASE(100000),   XP_SIZE_CASE(200000),   XP_SIZE_CASE(300000),   XP_SIZE_CASE(400000),
        XP_SIZE_CASE(500000),   XP_SIZE_CASE(600000),   XP_SIZE_CASE(700000),   XP_SIZE_CASE(800000),
        XP_SIZE_CASE(900000),   XP_SIZE_CASE(1000000),  XP_SIZE_CASE(2000000),  XP_SIZE_CASE(3000000),
        XP_SIZE_CASE(4000000),  XP_SIZE_CASE(5000000),  XP_SIZE_CASE(6000000),  XP_SIZE_CASE(7000000),
        XP_SIZE_CASE(8000000),  XP_SIZE_CASE(9000000),  XP_SIZE_CASE(10000000), XP_SIZE_CASE(20000000),
        XP_SIZE_CASE(30000000), XP_SIZE_CASE(40000000), XP_SIZE_CASE(50000000), XP_SIZE_CASE(60000000),
        XP_SIZE_CASE(70000000), XP_SIZE_CASE(80000000), XP_SIZE_CASE(90000000),
    };
#undef XP_SIZE_CASE
    // Pins the row count, so a row dropped from the list fails here instead of silently going
    // untested.
    ASSERT_EQ(sizeof cases / sizeof cases[0], 63u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_GT(c.value, c.n);
        EXPECT_TRUE(is_prime(c.value));
        // Every integer strictly between the name and the value must be composite, which makes the
        // value the smallest prime above the name; for 90 this checks 91 through 96, since the
        // value is 97.
        for (long m = c.n + 1; m < c.value; m++) EXPECT_FALSE(is_prime(m)) << m;
    }
    EXPECT_EQ(XP_HASH_SIZE_90, 97);
    EXPECT_EQ(XP_HASH_SIZE_3000000, 3000017);
}

TEST(HashSeed, HoldsDistinctFixedWords)
{
    // Duplicates collapse in the set, so a size of 256 means every entry in the table is distinct.
    std::set<uint32_t> distinct(xp_hash_randseed, xp_hash_randseed + 256);
    EXPECT_EQ(distinct.size(), 256u);
    // The values are part of the format: hashes from different deliverables
    // and enciphered messages depend on them.
    EXPECT_EQ(xp_hash_randseed[0], 0xb3709997u);
    EXPECT_EQ(xp_hash_randseed[255], 0xe8c9505bu);
}

TEST(RotateHash, MatchesTheBytewiseDefinition)
{
    // Covers the empty key, short ASCII, header-like names, high bytes that need sign extension,
    // and a 33-byte key.
    const char* keys[] = {"", "a", "ab", "abc", "Host", "content-length", "\x80", "\xff\x01\x80z",
                          "0123456789abcdef0123456789abcdef!"};
    for (const char* k : keys) {
        SCOPED_TRACE(k);
        uint32_t h = reference_rotate(reinterpret_cast<const unsigned char*>(k), strlen(k));
        // A size of 0 yields the raw 32-bit hash; each nonzero size must yield that same hash
        // reduced modulo the size.
        EXPECT_EQ(xp_rotate_hashf(k, 0), h);
        for (unsigned size : {1u, 11u, 97u, 3000017u}) EXPECT_EQ(xp_rotate_hashf(k, size), h % size);
    }
    // A high byte is sign-extended: it flips the upper 24 bits as well.
    uint32_t s = xp_hash_randseed[128];
    // The first byte 0x80 selects seed index 128; one rotation by 4, then XOR with the
    // sign-extended byte.
    EXPECT_EQ(xp_rotate_hashf("\x80", 0), ((s << 4) | (s >> 28)) ^ 0xFFFFFF80u);
    // The empty key takes seed 0 and runs no loop steps, so the result is just that seed modulo
    // 11.
    EXPECT_EQ(xp_rotate_hashf("", 11), xp_hash_randseed[0] % 11);
}

// ---- map operations ---------------------------------------------------------

TEST(HashTable, DefaultFunctionsAreCaseSensitiveStrings)
{
    // All six callbacks are null, so the table falls back to its defaults, which this test shows
    // to be case-sensitive string hashing and comparison.
    xp_hashtable_t* ht = xp_create_hashtable(XP_HASH_SIZE_10, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(xpht_put(ht, "abc", "lower"));
    EXPECT_TRUE(xpht_put(ht, "ABC", "upper"));
    EXPECT_STREQ(str(xpht_get(ht, "abc")), "lower");
    EXPECT_STREQ(str(xpht_get(ht, "ABC")), "upper");
    EXPECT_EQ(xpht_get(ht, "Abc"), nullptr);
    EXPECT_FALSE(xpht_contains(ht, "Abc"));
    // A stored null tells itself from an absent key only through contains
    // and get_pair.
    xpht_put(ht, "null", nullptr);
    EXPECT_EQ(xpht_get(ht, "null"), nullptr);
    EXPECT_TRUE(xpht_contains(ht, "null"));
    ASSERT_NE(xpht_get_pair(ht, "null"), nullptr);
    // The count includes the item whose data is null.
    EXPECT_EQ(xpht_count(ht), 3);
    // Heap tables from xp_create_hashtable are released with xp_destroy_hashtable, not
    // xp_close_hashtable.
    xp_destroy_hashtable(ht);
}

TEST(HashTable, InsertVariantsCallDupAndFreeInOrder)
{
    struct Case {
        const char* name;
        bool present;
        int op;  // 0 put, 1 update, 2 replace
        bool result;
        // The Owners log entries expected from the operation, in the order the callbacks fire.
        std::vector<std::string> calls;
    } cases[] = {
        {"put absent", false, 0, true, {"dupkey:k", "dupdata:new"}},
        {"put present", true, 0, false, {}},
        {"update absent", false, 1, true, {"dupkey:k", "dupdata:new"}},
        {"update present", true, 1, true, {"dupkey:k", "dupdata:new", "freekey:k", "freedata:old"}},
        {"replace absent", false, 2, false, {}},
        {"replace present", true, 2, true, {"dupkey:k", "dupdata:new", "freekey:k", "freedata:old"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owners own;
        xp_hashtable_t ht;
        // One bucket: the item's place among its neighbours is visible.
        xp_init_hashtable(&ht, 3, all_in_one_bucket, nullptr, dup_key, free_key, dup_data, free_data);
        xpht_put(&ht, "a", "1");
        if (c.present) xpht_put(&ht, "k", "old");
        xpht_put(&ht, "z", "2");
        std::vector<std::string> before = items_in_order(&ht);
        int count = xpht_count(&ht);
        // Clears the setup calls so only the operation under test is compared against c.calls.
        own.log.clear();

        // xpht_update returns nothing here, so result keeps true, which the update rows expect.
        bool result = true;
        if (c.op == 0) result = xpht_put(&ht, "k", "new");
        if (c.op == 1) xpht_update(&ht, "k", "new");
        if (c.op == 2) result = xpht_replace(&ht, "k", "new");

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(own.log, c.calls);
        std::vector<std::string> after = items_in_order(&ht);
        // Three outcomes: an existing item overwritten in place, a new item linked at the chain
        // head, or the table left untouched.
        if (c.present && c.op != 0) {
            // Overwritten in place: same position in the chain.
            std::replace(before.begin(), before.end(), std::string("k=old"), std::string("k=new"));
            EXPECT_EQ(after, before);
        } else if (!c.present && c.result) {
            EXPECT_EQ(xpht_count(&ht), count + 1);
            EXPECT_EQ(after.front(), "k=new");  // linked at the head
        } else {
            EXPECT_EQ(after, before);
            EXPECT_EQ(xpht_count(&ht), count);
        }
        xp_close_hashtable(&ht);
        // Empty live sets after close mean every copy made along the way was freed, and no bad
        // frees means none was freed twice or unknown.
        EXPECT_TRUE(own.keys.live.empty());
        EXPECT_TRUE(own.data.live.empty());
        EXPECT_EQ(own.keys.bad_frees + own.data.bad_frees, 0);
    }
}

TEST(HashTable, UpdateWithTheItemsOwnPointers)
{
    Owners own;
    xp_hashtable_t ht;
    xp_init_hashtable(&ht, XP_HASH_SIZE_10, nullptr, nullptr, dup_key, free_key, dup_data, free_data);
    xpht_put(&ht, "key", "value");
    // The pair exposes the stored key and data copies, which are then passed back as the new
    // values.
    xp_key_data_pair_t* pair = xpht_get_pair(&ht, "key");
    // The new copies are made before the old key and data are freed.
    xpht_update(&ht, pair->key, pair->data);
    EXPECT_STREQ(str(xpht_get(&ht, "key")), "value");
    pair = xpht_get_pair(&ht, "key");
    EXPECT_TRUE(xpht_replace(&ht, pair->key, pair->data));
    EXPECT_STREQ(str(xpht_get(&ht, "key")), "value");
    // Exactly one live key and data remain: the fresh copies survive and the old ones were freed.
    EXPECT_EQ(own.keys.live.size(), 1u);
    EXPECT_EQ(own.data.live.size(), 1u);
    xp_close_hashtable(&ht);
    EXPECT_TRUE(own.keys.live.empty());
    EXPECT_EQ(own.keys.bad_frees + own.data.bad_frees, 0);
}

TEST(HashTable, HandedOverPointersPassedAgainAreKept)
{
    // Without duplicate functions the table takes the caller's copies; giving
    // it the pointer it already holds must not free that pointer.
    Owners own;
    xp_hashtable_t ht;
    // Only free callbacks are set, so the table stores the caller's pointers as given and frees
    // them itself later.
    xp_init_hashtable(&ht, XP_HASH_SIZE_10, nullptr, nullptr, nullptr, free_key, nullptr, free_data);
    char* key = own.make_key("key");
    char* data = own.make_data("v1");
    xpht_put(&ht, key, data);
    // The same key and data pointers again: nothing may be freed, or the table would keep dangling
    // pointers.
    xpht_update(&ht, key, data);
    EXPECT_TRUE(own.keys.live.count(key));
    EXPECT_TRUE(own.data.live.count(data));
    // A fresh pointer does replace, and the old one is freed.
    char* data2 = own.make_data("v2");
    // A different data pointer replaces the old one, which is freed; the key pointer is unchanged
    // and stays.
    xpht_update(&ht, key, data2);
    EXPECT_FALSE(own.data.live.count(data));
    EXPECT_STREQ(str(xpht_get(&ht, "key")), "v2");
    xp_close_hashtable(&ht);
    EXPECT_TRUE(own.keys.live.empty());
    EXPECT_TRUE(own.data.live.empty());
    EXPECT_EQ(own.keys.bad_frees + own.data.bad_frees, 0);
}

TEST(HashTable, NewPairFindsOrInserts)
{
    Owners own;
    xp_hashtable_t ht;
    xp_init_hashtable(&ht, XP_HASH_SIZE_10, nullptr, nullptr, dup_key, free_key, dup_data, free_data);
    xp_bool created = xp_false;
    // created reports whether the call inserted; here the key is new, so the key and data are
    // duplicated.
    xp_key_data_pair_t* pair = xpht_new_pair(&ht, "k", "first", &created);
    EXPECT_TRUE(created);
    EXPECT_STREQ(str(pair->data), "first");
    EXPECT_TRUE(own.data.live.count(const_cast<void*>(pair->data)));  // the duplicate, not the argument
    own.log.clear();
    // An existing key returns its current data; no duplicate is made and the passed data is
    // ignored.
    EXPECT_STREQ(str(xpht_new(&ht, "k", "second", &created)), "first");
    EXPECT_FALSE(created);
    EXPECT_TRUE(own.log.empty());
    EXPECT_EQ(xpht_new_pair(&ht, "k", "x", nullptr), pair);  // created may be null
    // The pair is the item's own fields: writing through it changes the item.
    char* replacement = own.make_data("written");
    // The old data is removed from the live set before it is freed by hand, so Owners does not
    // count the table's later free of the replacement as a bad one.
    own.data.live.erase(const_cast<void*>(pair->data));
    std::free(const_cast<void*>(pair->data));
    pair->data = replacement;
    EXPECT_STREQ(str(xpht_get(&ht, "k")), "written");
    xp_close_hashtable(&ht);
    EXPECT_TRUE(own.data.live.empty());
    EXPECT_EQ(own.keys.bad_frees + own.data.bad_frees, 0);
}

TEST(HashTable, DeleteAndFindInABucket)
{
    Owners own;
    xp_hashtable_t ht;
    // Five buckets with prefix hashing, so "2:a" and "2:b" share bucket 2 and "3:c" sits alone in
    // bucket 3.
    xp_init_hashtable(&ht, 5, bucket_prefix_hash, nullptr, dup_key, free_key, dup_data, free_data);
    xpht_put(&ht, "2:a", "1");
    xpht_put(&ht, "2:b", "2");
    xpht_put(&ht, "3:c", "3");
    // __xpht_find takes the bucket index from the caller instead of hashing the key.
    EXPECT_NE(__xpht_find(&ht, 2, "2:a"), nullptr);
    EXPECT_STREQ(str(__xpht_find(&ht, 2, "2:b")->data), "2");
    EXPECT_EQ(__xpht_find(&ht, 3, "2:a"), nullptr);  // only the given bucket is searched
    own.log.clear();
    EXPECT_TRUE(xpht_del(&ht, "2:a"));
    // A delete frees the key first, then the data.
    EXPECT_EQ(own.log, (std::vector<std::string>{"freekey:2:a", "freedata:1"}));
    EXPECT_FALSE(xpht_del(&ht, "2:a"));
    EXPECT_EQ(xpht_count(&ht), 2);
    // Bucket 2 now holds only "2:b", followed by bucket 3.
    EXPECT_EQ(items_in_order(&ht), (std::vector<std::string>{"2:b=2", "3:c=3"}));
    xp_close_hashtable(&ht);
    EXPECT_EQ(own.keys.bad_frees + own.data.bad_frees, 0);
}

TEST(HashTable, TheStoredPointerItselfMatchesWithoutACompare)
{
    // Static so the captureless lambda below can convert to a plain function pointer and still
    // count.
    static int calls;
    calls = 0;
    auto counting = [](const void* a, const void* b) -> int {
        calls++;
        return std::strcmp(str(a), str(b));
    };
    xp_hashtable_t ht;
    // One bucket and default hashing; only the compare callback is supplied.
    xp_init_hashtable(&ht, 1, nullptr, counting, nullptr, nullptr, nullptr, nullptr);
    static const char key[] = "key";
    xpht_put(&ht, "other", "o");
    xpht_put(&ht, key, "v");
    calls = 0;
    // Passing the very pointer that was stored matches without calling compare at all.
    EXPECT_STREQ(str(xpht_get(&ht, key)), "v");
    EXPECT_EQ(calls, 0);
    std::string copy = key;
    // An equal string at a different address needs one compare, against "key" at the chain head.
    EXPECT_STREQ(str(xpht_get(&ht, copy.c_str())), "v");
    EXPECT_EQ(calls, 1);
    std::string other = "other";
    // "other" costs two more compares: a mismatch against "key" and then the match, taking calls
    // from 1 to 3.
    EXPECT_STREQ(str(xpht_get(&ht, other.c_str())), "o");  // behind "key" in the chain
    EXPECT_EQ(calls, 3);
    xp_close_hashtable(&ht);
}

// Records every compare call, so tests can check which argument is which.
struct ComprLog {
    std::vector<std::pair<const void*, const void*>> calls;
};
// The compare callback gets no context argument, so the log is reached through this global, set
// per case.
ComprLog* g_compr = nullptr;

int logging_compr(const void* a, const void* b)
{
    g_compr->calls.emplace_back(a, b);
    return std::strcmp(str(a), str(b));
}

TEST(HashTable, CompareReceivesTheSearchedKeyFirst)
{
    // One bucket and duplicated keys: every lookup compares against stored
    // copies, never against the searched pointer itself.
    struct Case {
        const char* name;
        void (*run)(xp_hashtable_t* ht, const char* key);
    } cases[] = {
        {"put", [](xp_hashtable_t* ht, const char* k) { xpht_put(ht, k, "v"); }},
        {"update", [](xp_hashtable_t* ht, const char* k) { xpht_update(ht, k, "v"); }},
        {"replace", [](xp_hashtable_t* ht, const char* k) { xpht_replace(ht, k, "v"); }},
        {"new_pair", [](xp_hashtable_t* ht, const char* k) { xpht_new_pair(ht, k, "v", nullptr); }},
        {"get", [](xp_hashtable_t* ht, const char* k) { xpht_get(ht, k); }},
        {"get_pair", [](xp_hashtable_t* ht, const char* k) { xpht_get_pair(ht, k); }},
        {"contains", [](xp_hashtable_t* ht, const char* k) { xpht_contains(ht, k); }},
        {"find", [](xp_hashtable_t* ht, const char* k) { __xpht_find(ht, 0, k); }},
        {"get_all", [](xp_hashtable_t* ht, const char* k) { xpht_get_all(ht, k, nullptr); }},
        {"get_first/next",
         [](xp_hashtable_t* ht, const char* k) {
             xp_hashkeyenum_t ctx;
             void* d;
             for (bool ok = xpht_get_first(ht, k, &ctx, &d); ok; ok = xpht_get_next(ht, &ctx, &d)) {
             }
         }},
        {"del", [](xp_hashtable_t* ht, const char* k) { xpht_del(ht, k); }},
        {"del_all", [](xp_hashtable_t* ht, const char* k) { xpht_del_all(ht, k); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owners own;
        ComprLog log;
        g_compr = &log;
        xp_hashtable_t ht;
        xp_init_hashtable(&ht, 3, all_in_one_bucket, logging_compr, dup_key, free_key, dup_data, free_data);
        xpht_add(&ht, "k", "1");
        xpht_add(&ht, "a", "2");
        xpht_add(&ht, "k", "3");
        xpht_add(&ht, "z", "4");
        // Snapshot of the stored key copies; every second compare argument must be one of them.
        std::set<const void*> stored(own.keys.live.begin(), own.keys.live.end());
        log.calls.clear();
        // A fresh string gives a pointer that differs from every stored copy, so the
        // pointer-equality shortcut cannot skip compare.
        std::string key = "k";
        c.run(&ht, key.c_str());
        // Each operation must reach compare at least once, since "k" is present and never matched
        // by pointer.
        EXPECT_FALSE(log.calls.empty());
        for (auto& [searched, item_key] : log.calls) {
            EXPECT_EQ(searched, key.c_str());
            EXPECT_TRUE(stored.count(item_key));
        }
        xp_close_hashtable(&ht);
        g_compr = nullptr;
        EXPECT_EQ(own.keys.bad_frees + own.data.bad_frees, 0);
    }
}

// ---- multimap operations ----------------------------------------------------

TEST(HashTable, MultimapKeepsNewestFirst)
{
    Owners own;
    xp_hashtable_t ht;
    xp_init_hashtable(&ht, XP_HASH_SIZE_10, nullptr, nullptr, dup_key, free_key, dup_data, free_data);
    // xpht_add inserts even when the key already exists, linking each new item ahead of the older
    // ones.
    xpht_add(&ht, "k", "1");
    xpht_add(&ht, "other", "x");
    xpht_add(&ht, "k", "2");
    xpht_add(&ht, "k", "3");
    EXPECT_EQ(xpht_count(&ht), 4);
    // get returns the first match, which is the newest item.
    EXPECT_STREQ(str(xpht_get(&ht, "k")), "3");
    EXPECT_EQ(all_data(&ht, "k"), (std::vector<std::string>{"3", "2", "1"}));
    // With a null array, get_all returns only the number of matches.
    EXPECT_EQ(xpht_get_all(&ht, "k", nullptr), 3);
    EXPECT_EQ(xpht_get_all(&ht, "none", nullptr), 0);

    xp_hashkeyenum_t ctx;
    void* data = nullptr;
    std::vector<std::string> walked;
    for (bool ok = xpht_get_first(&ht, "k", &ctx, &data); ok; ok = xpht_get_next(&ht, &ctx, &data))
        walked.push_back(str(data));
    EXPECT_EQ(walked, (std::vector<std::string>{"3", "2", "1"}));
    // Snapshot of the cursor after the walk has ended.
    xp_hashkeyenum_t before = ctx;
    EXPECT_FALSE(xpht_get_next(&ht, &ctx, &data));  // a fourth call
    // A failed next leaves the cursor where it was and leaves data at the last value, "1".
    EXPECT_EQ(ctx.item, before.item);
    EXPECT_STREQ(str(data), "1");

    // Sentinel values to detect whether a miss writes to the outputs.
    void* untouched = reinterpret_cast<void*>(0x1234);
    xp_hashkeyenum_t ctx2 = {"sentinel", nullptr};
    // On a miss, neither the data output nor the cursor is touched.
    EXPECT_FALSE(xpht_get_first(&ht, "none", &ctx2, &untouched));
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
    EXPECT_STREQ(str(ctx2.key), "sentinel");
    EXPECT_TRUE(xpht_get_first(&ht, "k", nullptr, &data));  // cursor optional

    EXPECT_TRUE(xpht_del(&ht, "k"));  // the newest
    EXPECT_EQ(all_data(&ht, "k"), (std::vector<std::string>{"2", "1"}));
    // del_all returns how many items it removed.
    EXPECT_EQ(xpht_del_all(&ht, "k"), 2);
    EXPECT_FALSE(xpht_contains(&ht, "k"));
    EXPECT_EQ(xpht_del_all(&ht, "k"), 0);
    EXPECT_EQ(xpht_count(&ht), 1);
    xp_close_hashtable(&ht);
    EXPECT_TRUE(own.keys.live.empty());
    EXPECT_EQ(own.keys.bad_frees + own.data.bad_frees, 0);
}

TEST(HashTable, GetAllAppliesTheArraysDuplicate)
{
    xp_hashtable_t ht;
    xp_init_hashtable(&ht, XP_HASH_SIZE_10, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    xpht_add(&ht, "k", "a");
    xpht_add(&ht, "k", "b");
    xp_array_t ar;
    xp_init_array(
        &ar, 1, [](const void* p) -> void* { return strdup(static_cast<const char*>(p)); }, std::free);
    // A preexisting item shows that get_all appends instead of emptying the array first.
    xpar_add(&ar, "kept");
    // The return value counts only the items appended, not the array's total.
    EXPECT_EQ(xpht_get_all(&ht, "k", &ar), 2);
    ASSERT_EQ(xpar_count(&ar), 3);
    EXPECT_STREQ(str(xpar_item(&ar, 1)), "b");
    EXPECT_STREQ(str(xpar_item(&ar, 2)), "a");
    EXPECT_NE(xpar_item(&ar, 1), xpht_get(&ht, "k"));  // a copy
    xp_close_array(&ar);
    xp_close_hashtable(&ht);
}

TEST(HashTable, DeleteAllWithAStoredKeyAsArgument)
{
    // The argument is the first match's own key: it must stay readable while
    // the chain is walked for the others.
    Owners own;
    xp_hashtable_t ht;
    xp_init_hashtable(&ht, 3, all_in_one_bucket, nullptr, dup_key, free_key, dup_data, free_data);
    xpht_add(&ht, "k", "1");
    xpht_add(&ht, "x", "2");
    xpht_add(&ht, "k", "3");
    own.log.clear();
    EXPECT_EQ(xpht_del_all(&ht, xpht_get_pair(&ht, "k")->key), 2);
    // Matches are freed from the chain head down: the newest "k" with data 3 first, then the one
    // with data 1.
    EXPECT_EQ(own.log, (std::vector<std::string>{"freekey:k", "freedata:3", "freekey:k", "freedata:1"}));
    EXPECT_EQ(items_in_order(&ht), std::vector<std::string>{"x=2"});
    xp_close_hashtable(&ht);
    EXPECT_EQ(own.keys.bad_frees + own.data.bad_frees, 0);
}

// ---- enumeration --------------------------------------------------------------

TEST(HashTable, EnumerateRangesAndEarlyStop)
{
    xp_hashtable_t ht;
    // Seven buckets with prefix hashing; each key is also stored as its own data, and no callbacks
    // copy anything.
    xp_init_hashtable(&ht, 7, bucket_prefix_hash, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (const char* k : {"0:a", "2:b", "2:c", "4:d", "6:e"}) xpht_put(&ht, k, k);
    auto visit_all = [](void* param, xp_key_data_pair_t* pair) -> xp_bool {
        static_cast<std::vector<std::string>*>(param)->push_back(str(pair->key));
        return xp_true;
    };
    struct Case {
        int start, end;
        std::vector<std::string> keys;
    } cases[] = {
        {-5, 100, {"0:a", "2:c", "2:b", "4:d", "6:e"}},
        {0, 7, {"0:a", "2:c", "2:b", "4:d", "6:e"}},
        {2, 5, {"2:c", "2:b", "4:d"}},
        {6, 7, {"6:e"}},
        {3, 4, {}},
        {5, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        std::vector<std::string> seen;
        // The return value is the number of items visited.
        EXPECT_EQ(xpht_enumerate_ex(&ht, visit_all, &seen, c.start, c.end), static_cast<int>(c.keys.size()));
        EXPECT_EQ(seen, c.keys);
    }
    int calls = 0;
    auto stop_at_third = [](void* param, xp_key_data_pair_t*) -> xp_bool {
        return ++*static_cast<int*>(param) < 3 ? xp_true : xp_false;
    };
    // The third call returns false, so it stops the walk, and only the two calls that returned
    // true are counted.
    EXPECT_EQ(xpht_enumerate(&ht, stop_at_third, &calls), 2);
    EXPECT_EQ(calls, 3);
    auto refuse = [](void*, xp_key_data_pair_t*) -> xp_bool { return xp_false; };
    EXPECT_EQ(xpht_enumerate(&ht, refuse, nullptr), 0);
    xp_close_hashtable(&ht);
}

TEST(HashEnum, VisitsEveryItemInRange)
{
    xp_hashtable_t ht;
    xp_init_hashtable(&ht, 7, bucket_prefix_hash, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (const char* k : {"0:a", "2:b", "2:c", "6:d"}) xpht_put(&ht, k, k);
    struct Case {
        int start, end;
        std::vector<std::string> keys;
    } cases[] = {
        {0, 7, {"0:a", "2:c", "2:b", "6:d"}},
        {-3, 99, {"0:a", "2:c", "2:b", "6:d"}},
        {INT_MIN, INT_MAX, {"0:a", "2:c", "2:b", "6:d"}},
        {1, 6, {"2:c", "2:b"}},
        {6, 7, {"6:d"}},
        {3, 6, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        // Heap enumerator limited to buckets start up to end, exclusive of end.
        xp_hashenum_t* e = xp_create_hashenum_ex(&ht, c.start, c.end);
        std::vector<std::string> seen;
        while (xphe_next(e)) seen.push_back(str(xphe_key(e)));
        EXPECT_EQ(seen, c.keys);
        EXPECT_FALSE(xphe_next(e));  // stays at the end
        xp_destroy_hashenum(e);
    }
    xp_hashenum_t whole;
    xp_init_hashenum(&whole, &ht);
    // A fresh enumerator sits before the first bucket (idx -1), with end at the bucket count, 7.
    EXPECT_EQ(whole.idx, -1);
    EXPECT_EQ(whole.end, 7);
    int n = 0;
    while (xphe_next(&whole)) n++;
    EXPECT_EQ(n, 4);
    xp_close_hashenum(&whole);
    xp_close_hashtable(&ht);
}

TEST(HashEnum, DeleteWhileEnumerating)
{
    // Chains of several lengths, the last bucket included; each case deletes
    // the items its predicate picks and must leave exactly the others.
    struct Case {
        const char* name;
        int start, end;
        bool (*doomed)(const std::string& key);
    } cases[] = {
        {"everything", 0, 7, [](const std::string&) { return true; }},
        {"every other", 0, 7, [](const std::string& k) { return (k.back() - 'a') % 2 == 0; }},
        {"chain heads only", 0, 7, [](const std::string& k) { return k == "0:c" || k == "3:e" || k == "6:h"; }},
        {"last items of chains", 0, 7, [](const std::string& k) { return k == "0:a" || k == "3:d" || k == "6:f"; }},
        {"upper range only", 3, 7, [](const std::string&) { return true; }},
        {"last bucket only", 6, 7, [](const std::string&) { return true; }},
        {"nothing", 0, 7, [](const std::string&) { return false; }},
    };
    // Chains after the puts, head first: bucket 0 holds c, b, a; bucket 3 holds e, d; bucket 6
    // holds h, g, f.
    const char* keys[] = {"0:a", "0:b", "0:c", "3:d", "3:e", "6:f", "6:g", "6:h"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owners own;
        xp_hashtable_t ht;
        xp_init_hashtable(&ht, 7, bucket_prefix_hash, nullptr, dup_key, free_key, dup_data, free_data);
        for (const char* k : keys) xpht_put(&ht, k, k);
        std::vector<std::string> expect_left, visited;
        // Expectations come from the chain order before any deletion: which keys lie in range and
        // which items should survive.
        for (const std::string& item : items_in_order(&ht)) {
            std::string k = item.substr(0, item.find('='));
            int bucket = std::atoi(k.c_str());
            bool in_range = bucket >= c.start && bucket < c.end;
            if (in_range) visited.push_back(k);
            if (!(in_range && c.doomed(k))) expect_left.push_back(item);
        }
        xp_hashenum_t e;
        xp_init_hashenum_ex(&e, &ht, c.start, c.end);
        std::vector<std::string> seen;
        bool ok = xphe_next(&e);
        while (ok) {
            std::string k = str(xphe_key(&e));
            EXPECT_EQ(k, str(xphe_data(&e)));
            seen.push_back(k);
            // xphe_del removes the current item and moves to the next, returning whether one
            // exists, so each step calls del or next but never both.
            ok = c.doomed(k) ? xphe_del(&e) : xphe_next(&e);
        }
        EXPECT_EQ(seen, visited);
        EXPECT_EQ(items_in_order(&ht), expect_left);
        EXPECT_EQ(xpht_count(&ht), static_cast<int>(expect_left.size()));
        xp_close_hashtable(&ht);
        EXPECT_TRUE(own.keys.live.empty());
        EXPECT_TRUE(own.data.live.empty());
        EXPECT_EQ(own.keys.bad_frees + own.data.bad_frees, 0);
    }
}

TEST(HashEnum, DeletingTheLastItemOfTheLastBucketEnds)
{
    xp_hashtable_t ht;
    xp_init_hashtable(&ht, 5, bucket_prefix_hash, nullptr, nullptr, nullptr, nullptr, nullptr);
    xpht_put(&ht, "1:a", "a");
    xpht_put(&ht, "4:b", "b");
    xp_hashenum_t e;
    xp_init_hashenum(&e, &ht);
    ASSERT_TRUE(xphe_next(&e));
    ASSERT_TRUE(xphe_next(&e));
    EXPECT_STREQ(str(xphe_key(&e)), "4:b");
    // Deleting the final item of the last bucket leaves nothing to move to, so del returns false.
    EXPECT_FALSE(xphe_del(&e));
    EXPECT_FALSE(xphe_next(&e));
    EXPECT_FALSE(xphe_del(&e));  // no current item: nothing happens
    // Only "4:b" was deleted; the earlier item remains.
    EXPECT_EQ(xpht_count(&ht), 1);
    EXPECT_TRUE(xpht_contains(&ht, "1:a"));
    xp_close_hashtable(&ht);
}

// ---- statistics, rehash, clear ------------------------------------------------

TEST(HashTable, StatisticOfChainDepths)
{
    // The statistic is the mean and population variance of each item's depth in its chain,
    // counting from 1. For the last row the depths are 1, 2, 1, 1, giving a mean of 1.25 and a
    // variance of (3 * 0.0625 + 0.5625) / 4 = 0.1875.
    struct Case {
        std::vector<const char*> keys;
        double mean, variance;
    } cases[] = {
        {{}, 0.0, 0.0},
        {{"0:a", "1:b", "2:c"}, 1.0, 0.0},
        {{"0:a", "0:b", "0:c"}, 2.0, 2.0 / 3.0},
        {{"0:a", "0:b", "1:c", "2:d"}, 1.25, 0.1875},
    };
    for (const Case& c : cases) {
        xp_hashtable_t ht;
        xp_init_hashtable(&ht, 3, bucket_prefix_hash, nullptr, nullptr, nullptr, nullptr, nullptr);
        for (const char* k : c.keys) xpht_put(&ht, k, k);
        // Starting at -1 shows that both outputs are written, even for an empty table.
        double mean = -1, variance = -1;
        xpht_statistic(&ht, &mean, &variance);
        EXPECT_DOUBLE_EQ(mean, c.mean);
        EXPECT_NEAR(variance, c.variance, 1e-12);
        xp_close_hashtable(&ht);
    }
}

TEST(HashTable, RehashReversesChainsAndFollowsANewHash)
{
    Owners own;
    xp_hashtable_t ht;
    xp_init_hashtable(&ht, 7, nullptr, nullptr, dup_key, free_key, dup_data, free_data);
    xpht_rehash(&ht);  // empty: nothing happens
    EXPECT_EQ(xpht_count(&ht), 0);
    xpht_add(&ht, "k", "1");
    xpht_add(&ht, "k", "2");
    xpht_add(&ht, "k", "3");
    for (const char* k : {"a", "b", "c", "d", "e"}) xpht_put(&ht, k, k);
    own.log.clear();
    // Rehash relinks the existing items; it neither duplicates nor frees anything.
    xpht_rehash(&ht);
    EXPECT_TRUE(own.log.empty());  // nothing duplicated or freed
    EXPECT_EQ(all_data(&ht, "k"), (std::vector<std::string>{"1", "2", "3"}));  // oldest first now
    EXPECT_EQ(xpht_count(&ht), 8);

    // After a change of hash function every key is found in its new bucket.
    ht.pfnHash = [](const void* key, unsigned size) -> unsigned { return (size - 1) - str(key)[0] % size; };
    xpht_rehash(&ht);
    for (const char* k : {"a", "b", "c", "d", "e"}) {
        // The expected bucket comes from the same function the table now uses.
        unsigned b = ht.pfnHash(k, 7);
        EXPECT_NE(__xpht_find(&ht, static_cast<int>(b), k), nullptr) << k;
        EXPECT_STREQ(str(xpht_get(&ht, k)), k);
    }
    // A second rehash reverses the chain again, restoring newest-first.
    EXPECT_EQ(all_data(&ht, "k"), (std::vector<std::string>{"3", "2", "1"}));
    xp_close_hashtable(&ht);
    EXPECT_TRUE(own.keys.live.empty());
    EXPECT_EQ(own.keys.bad_frees + own.data.bad_frees, 0);
}

TEST(HashTable, RehashCollectsFromTheLastBucketDown)
{
    // Merging three buckets into one shows the collection order: the items
    // of the last bucket are collected first and so end up deepest.
    xp_hashtable_t ht;
    xp_init_hashtable(&ht, 3, bucket_prefix_hash, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Before the merge, bucket 2's chain is "2:d" then "2:c". Collecting buckets 2, 1, 0, each
    // item linked at the head, gives c ahead of d, then b, then a in front.
    for (const char* k : {"0:a", "1:b", "2:c", "2:d"}) xpht_put(&ht, k, "v");
    ht.pfnHash = all_in_one_bucket;
    xpht_rehash(&ht);
    EXPECT_EQ(items_in_order(&ht), (std::vector<std::string>{"0:a=v", "1:b=v", "2:c=v", "2:d=v"}));
    xp_close_hashtable(&ht);
}

TEST(HashTable, ClearFreesEachOnceAndStaysUsable)
{
    Owners own;
    xp_hashtable_t ht;
    xp_init_hashtable(&ht, 5, bucket_prefix_hash, nullptr, dup_key, free_key, dup_data, free_data);
    // Bucket 0's chain is "0:b" then "0:a", since put links at the head.
    for (const char* k : {"4:z", "0:a", "0:b", "2:c"}) xpht_put(&ht, k, "v");
    own.log.clear();
    xpht_clear(&ht);
    // Bucket by bucket in ascending order, each chain from its head.
    EXPECT_EQ(own.log, (std::vector<std::string>{"freekey:0:b", "freedata:v", "freekey:0:a", "freedata:v",
                                                 "freekey:2:c", "freedata:v", "freekey:4:z", "freedata:v"}));
    EXPECT_EQ(xpht_count(&ht), 0);
    EXPECT_TRUE(own.keys.live.empty());
    xpht_put(&ht, "1:again", "v");
    // The final live and bad-free checks also cover the copy put just before xpht_reset.
    xpht_reset(&ht);
    EXPECT_EQ(xpht_count(&ht), 0);
    xpht_put(&ht, "1:again", "v");
    EXPECT_TRUE(xpht_contains(&ht, "1:again"));
    xp_close_hashtable(&ht);
    EXPECT_TRUE(own.keys.live.empty());
    EXPECT_EQ(own.keys.bad_frees + own.data.bad_frees, 0);
}

// ---- model-based: random operations against a multimap model -------------------

// The model keeps, per key, the data of its items in chain order (the first
// match first), which is all that lookups can observe.
TEST(HashTableModel, RandomOperationsMatchAMultimap)
{
    Owners own;
    xp_hashtable_t ht;
    xp_init_hashtable(&ht, 7, nullptr, nullptr, dup_key, free_key, dup_data, free_data);
    // The front of each deque mirrors the chain head for that key.
    std::map<std::string, std::deque<std::string>> model;
    // A fixed seed makes any failing step reproducible.
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto model_count = [&] {
        size_t n = 0;
        for (auto& [k, v] : model) n += v.size();
        return static_cast<int>(n);
    };
    xp_array_t ar;
    xp_init_array(&ar, 8, nullptr, nullptr);

    // 3000 steps over 30 keys, so keys pile up into multi-item chains.
    for (int step = 0; step < 3000; step++) {
        std::string key = xp_test::numbered("key", pick(30));
        std::string data = xp_test::numbered("d", step);
        // operator[] creates an empty deque for an unseen key, which the model treats as an absent
        // key.
        auto& chain = model[key];
        // Operation shares out of 100: put 20, update 10, replace 6, add 14, new 6, del 10,
        // del_all 4, get 10, cursor walk 5, enumerator delete 7, rehash 4, clear 1 and self-update
        // 3.
        int op = pick(100);
        SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " " << key);
        if (op < 20) {
            EXPECT_EQ(xpht_put(&ht, key.c_str(), data.c_str()), chain.empty());
            // put inserts at the head only when the key is absent, and otherwise changes nothing.
            if (chain.empty()) chain.push_front(data);
        } else if (op < 30) {
            xpht_update(&ht, key.c_str(), data.c_str());
            // update overwrites the first match in place, or inserts at the head when the key is
            // absent.
            if (chain.empty()) chain.push_front(data);
            else chain.front() = data;
        } else if (op < 36) {
            EXPECT_EQ(xpht_replace(&ht, key.c_str(), data.c_str()), !chain.empty());
            if (!chain.empty()) chain.front() = data;
        } else if (op < 50) {
            xpht_add(&ht, key.c_str(), data.c_str());
            chain.push_front(data);
        } else if (op < 56) {
            xp_bool created;
            void* got = xpht_new(&ht, key.c_str(), data.c_str(), &created);
            EXPECT_EQ(created, chain.empty());
            if (chain.empty()) chain.push_front(data);
            EXPECT_EQ(str(got), chain.front());
        } else if (op < 66) {
            EXPECT_EQ(xpht_del(&ht, key.c_str()), !chain.empty());
            // del removes only the first match, the model's front.
            if (!chain.empty()) chain.pop_front();
        } else if (op < 70) {
            EXPECT_EQ(xpht_del_all(&ht, key.c_str()), static_cast<int>(chain.size()));
            chain.clear();
        } else if (op < 80) {
            void* got = xpht_get(&ht, key.c_str());
            if (chain.empty()) EXPECT_EQ(got, nullptr);
            else EXPECT_EQ(str(got), chain.front());
        } else if (op < 85) {
            // Walk the key with the cursor.
            std::vector<std::string> walked;
            xp_hashkeyenum_t ctx;
            void* d = nullptr;
            for (bool ok = xpht_get_first(&ht, key.c_str(), &ctx, &d); ok; ok = xpht_get_next(&ht, &ctx, &d))
                walked.push_back(str(d));
            EXPECT_EQ(walked, std::vector<std::string>(chain.begin(), chain.end()));
        } else if (op < 92) {
            // Delete through the enumerator every item whose data ends in 3.
            xp_hashenum_t e;
            xp_init_hashenum(&e, &ht);
            bool ok = xphe_next(&e);
            while (ok) ok = str(xphe_data(&e))[strlen(str(xphe_data(&e))) - 1] == '3' ? xphe_del(&e) : xphe_next(&e);
            for (auto& [k, v] : model)
                v.erase(std::remove_if(v.begin(), v.end(), [](const std::string& d) { return d.back() == '3'; }),
                        v.end());
        } else if (op < 96) {
            xpht_rehash(&ht);
            // Rehash reverses the order of each key's items, as
            // RehashReversesChainsAndFollowsANewHash shows.
            for (auto& [k, v] : model) std::reverse(v.begin(), v.end());
        } else if (op < 97) {
            xpht_clear(&ht);
            model.clear();
        } else {
            xp_key_data_pair_t* pair = xpht_get_pair(&ht, key.c_str());
            if (pair) {
                // Updating with the item's own pointers must leave one key and one data copy,
                // which the checks below confirm.
                xpht_update(&ht, pair->key, pair->data);  // own pointers
            } else {
                EXPECT_TRUE(chain.empty());
            }
        }

        // Every item owns exactly one key copy and one data copy.
        ASSERT_EQ(xpht_count(&ht), model_count());
        ASSERT_EQ(static_cast<int>(own.keys.live.size()), xpht_count(&ht));
        ASSERT_EQ(static_cast<int>(own.data.live.size()), xpht_count(&ht));
        // Comparing every key's full order costs more, so it runs every tenth step and whenever op
        // is 86 or more: rehash, clear, the self-update and most enumerator deletions.
        if (step % 10 == 0 || op >= 86) {
            for (auto& [k, v] : model) {
                // Empties the reused array before each key, so indexes line up with the model's
                // deque.
                xpar_forget_all(&ar);
                ASSERT_EQ(xpht_get_all(&ht, k.c_str(), &ar), static_cast<int>(v.size())) << k;
                for (int i = 0; i < xpar_count(&ar); i++) ASSERT_EQ(str(xpar_item(&ar, i)), v[i]) << k;
            }
        }
    }
    xp_close_array(&ar);
    xp_close_hashtable(&ht);
    EXPECT_TRUE(own.keys.live.empty());
    EXPECT_TRUE(own.data.live.empty());
    EXPECT_EQ(own.keys.bad_frees, 0);
    EXPECT_EQ(own.data.bad_frees, 0);
}

}  // namespace
