/*
 * Tests the data hash table. Each table is set up with key and data sizes and optional hash,
 * compare, init and close callbacks, then driven through put, update, new, get, get_pair, del,
 * enumeration, statistics and clear. A Tracker records every heap copy the init callbacks make and
 * every close, so a test can check the order of callbacks and whether a copy leaks or is freed
 * twice. DeepTable wires the Name and Record callbacks into one table and points the global
 * tracker at its own; its destructor closes the table and checks that nothing is left live.
 * Raw-byte tables pass null callbacks, and first_byte_bucket lets a test pick each key's bucket.
 */
#include "base/datahash.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/numbered.h"

namespace {

// ---- records with owned parts -------------------------------------------------
//
// A key holds a heap name, a record a heap text and a long double (which needs
// the strictest alignment). The init functions deep-copy, the close functions
// free; every copy is tracked so a double close, a leak or a read of a closed
// record shows.

struct Name {
    // In an item's key area this string is a tracked heap copy owned by the item; a Name built by
    // a caller only lends its string for the call.
    char* s;
};

// Stored data: in the table, text is a tracked copy the item owns, while a caller's Record passed
// as a value only lends it.
struct Record {
    char* text;
    long double weight;
};

// live holds each pointer from tracked_copy that is not yet freed, bad_frees counts frees of
// pointers not in live, and log keeps callback events in call order.
struct Tracker {
    std::set<void*> live;
    int bad_frees = 0;
    std::vector<std::string> log;
};

// Global because the callbacks receive only area pointers. Each test sets it before using the
// table and resets it after, and every tracked and callback function dereferences it.
Tracker* g_track = nullptr;

char* tracked_copy(const char* s)
{
    char* p = strdup(s);
    g_track->live.insert(p);
    return p;
}

// erase returns 0 for a pointer never registered or already freed; it is counted and not passed to
// free, so a double close shows as a number rather than heap corruption.
void tracked_free(void* p)
{
    if (g_track->live.erase(p) == 0) {
        g_track->bad_frees++;
        return;
    }
    std::free(p);
}

void init_name(void* area, const void* value)
{
    const char* s = static_cast<const Name*>(value)->s;
    // Logs the source text, so an entry such as "initkey:k" names the key being copied.
    g_track->log.push_back(std::string("initkey:") + s);
    static_cast<Name*>(area)->s = tracked_copy(s);
}

void close_name(void* area)
{
    // Logs before freeing, while the string is still readable.
    g_track->log.push_back(std::string("closekey:") + static_cast<Name*>(area)->s);
    tracked_free(static_cast<Name*>(area)->s);
}

void init_record(void* area, const void* value)
{
    const auto* src = static_cast<const Record*>(value);
    g_track->log.push_back(std::string("initdata:") + src->text);
    auto* dst = static_cast<Record*>(area);
    dst->text = tracked_copy(src->text);
    dst->weight = src->weight;
}

void close_record(void* area)
{
    g_track->log.push_back(std::string("closedata:") + static_cast<Record*>(area)->text);
    tracked_free(static_cast<Record*>(area)->text);
}

// Hashes the string's contents, not the pointer, so two Names pointing at equal text land in the
// same bucket.
unsigned name_hash(const void* key, unsigned hashsize)
{
    return xp_rotate_hashf(static_cast<const Name*>(key)->s, hashsize);
}

// Zero means equal; ordering beyond that is strcmp's.
int name_compr(const void* a, const void* b)
{
    return std::strcmp(static_cast<const Name*>(a)->s, static_cast<const Name*>(b)->s);
}

struct DeepTable {
    Tracker track;
    xp_datahash_t ht;
    explicit DeepTable(int hashsize = 7)
    {
        // Set before the table is built, since every callback reaches the tracker through g_track.
        // Two DeepTables alive at once would share whichever set it last.
        g_track = &track;
        xp_init_datahash(&ht, hashsize, name_hash, name_compr, sizeof(Name), init_name, close_name, sizeof(Record),
                         init_record, close_record);
    }
    ~DeepTable()
    {
        // Closes the table first, so the close callbacks free every item's copies before the
        // checks below; anything still live afterwards is freed so it does not leak into later
        // tests.
        xp_close_datahash(&ht);
        EXPECT_TRUE(track.live.empty());
        EXPECT_EQ(track.bad_frees, 0);
        for (void* p : track.live) std::free(p);
        g_track = nullptr;
    }
    // The temporary Name only lends the caller's string; a match comes from name_compr on
    // contents, so a different pointer still finds the item. Returns the data area, or null when
    // absent.
    Record* get(const char* name)
    {
        char* s = const_cast<char*>(name);
        Name k{s};
        return static_cast<Record*>(xpdh_get(&ht, &k));
    }
    void update(const char* name, const char* text, long double weight = 0)
    {
        Name k{const_cast<char*>(name)};
        Record r{const_cast<char*>(text), weight};
        xpdh_update(&ht, &k, &r);
    }
    // Unlike update, put returns whether the key was newly inserted.
    bool put(const char* name, const char* text, long double weight = 0)
    {
        Name k{const_cast<char*>(name)};
        Record r{const_cast<char*>(text), weight};
        return xpdh_put(&ht, &k, &r);
    }
};

// Keys of 4 raw bytes placed in the bucket their first byte names.
unsigned first_byte_bucket(const void* key, unsigned hashsize)
{
    // For example the key "\x06" "dd" in a table of 7 buckets goes to bucket 6 % 7 = 6.
    return static_cast<const unsigned char*>(key)[0] % hashsize;
}

// Starts from the seed picked by the first byte, then for each byte rotates left by 4 and XORs the
// byte sign-extended. For {0x80, ...} the first step XORs 0xFFFFFF80, not 0x80.
uint32_t reference_bytes_hash(const unsigned char* p, size_t n)
{
    uint32_t h = xp_hash_randseed[p[0]];
    for (size_t i = 0; i < n; i++) h = ((h << 4) | (h >> 28)) ^ static_cast<uint32_t>(static_cast<signed char>(p[i]));
    return h;
}

// ---- built-in hash and compare -----------------------------------------------

TEST(DataHash, RawKeysCountEveryByte)
{
    xp_datahash_t ht;
    // No hash or compare given: the table's built-in ones work on all 4 key bytes.
    xp_init_datahash(&ht, XP_HASH_SIZE_10, nullptr, nullptr, 4, nullptr, nullptr, sizeof(int), nullptr, nullptr);
    const char a[4] = {'a', 'b', 0, 'x'};
    const char b[4] = {'a', 'b', 0, 'y'};
    int one = 1, two = 2;
    EXPECT_TRUE(xpdh_put(&ht, a, &one));
    EXPECT_TRUE(xpdh_put(&ht, b, &two));  // differs only after the zero byte
    EXPECT_EQ(*static_cast<int*>(xpdh_get(&ht, a)), 1);
    EXPECT_EQ(*static_cast<int*>(xpdh_get(&ht, b)), 2);
    const char c[4] = {'a', 'b', 0, 'z'};
    // c shares its first three bytes with both stored keys, so a null result shows the compare
    // reads past the zero byte.
    EXPECT_EQ(xpdh_get(&ht, c), nullptr);
    EXPECT_FALSE(xpdh_contains(&ht, c));
    EXPECT_EQ(xpdh_count(&ht), 2);
    xp_close_datahash(&ht);
}

TEST(DataHash, BuiltInHashIsTheRotateHashOverAllKeyBytes)
{
    struct Case {
        std::vector<unsigned char> key;
    } cases[] = {
        {{0, 0, 0, 0}},
        {{'k', 'e', 'y', 0, 0, 0, 0, 1}},
        {{0x80, 0xff, 0x7f, 0x01, 0x00}},
        {{'x'}},
    };
    for (const Case& c : cases) {
        xp_datahash_t ht;
        xp_init_datahash(&ht, 13, nullptr, nullptr, static_cast<int>(c.key.size()), nullptr, nullptr, 1, nullptr,
                         nullptr);
        xpdh_put(&ht, c.key.data(), "v");
        // The bucket the key should sit in. Enumerating just [expect, expect + 1) visits one item
        // only if the put placed it there.
        int expect = static_cast<int>(reference_bytes_hash(c.key.data(), c.key.size()) % 13);
        auto count = [](void* n, xp_key_data_pair_t*) -> xp_bool {
            ++*static_cast<int*>(n);
            return xp_true;
        };
        int n = 0;
        EXPECT_EQ(xpdh_enumerate_ex(&ht, count, &n, expect, expect + 1), 1);
        xp_close_datahash(&ht);
    }
}

// ---- the data area's alignment ---------------------------------------------------

TEST(DataHash, DataAreaIsAlignedForAnyType)
{
    // Key sizes both odd and aligned, so the data area's offset varies with every alignment case.
    for (int keysize : {1, 3, 4, 7, 8, 9, 15, 16, 17, 33}) {
        SCOPED_TRACE(keysize);
        xp_datahash_t ht;
        xp_init_datahash(&ht, 5, nullptr, nullptr, keysize, nullptr, nullptr, sizeof(long double), nullptr, nullptr);
        // itemsize counts only the key and data bytes, for example 3 + 16 = 19 where long double
        // has 16 bytes; the data area must still come out on a max_align_t boundary.
        EXPECT_EQ(ht.itemsize, keysize + static_cast<int>(sizeof(long double)));
        for (int i = 0; i < 4; i++) {
            // Every byte is i, so the four keys differ.
            std::vector<unsigned char> key(static_cast<size_t>(keysize), static_cast<unsigned char>(i));
            long double v = 1.5L * i;
            xpdh_put(&ht, key.data(), &v);
            void* area = xpdh_get(&ht, key.data());
            EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % alignof(std::max_align_t), 0u);
            *static_cast<long double*>(area) += 1;  // a typed access, seen by UBSan
            EXPECT_EQ(*static_cast<long double*>(area), 1.5L * i + 1);
        }
        xp_close_datahash(&ht);
    }
}

// ---- insertion ---------------------------------------------------------------------

TEST(DataHash, PutOfAPresentKeyCallsNothing)
{
    DeepTable t;
    EXPECT_TRUE(t.put("k", "first", 1));
    t.track.log.clear();
    EXPECT_FALSE(t.put("k", "second", 2));
    // A present key makes put call neither init nor close.
    EXPECT_TRUE(t.track.log.empty());
    EXPECT_STREQ(t.get("k")->text, "first");
    EXPECT_EQ(xpdh_count(&t.ht), 1);
}

TEST(DataHash, UpdateSetsUpTheNewValuesBeforeClosingTheOld)
{
    DeepTable t;
    t.put("k", "old", 1);
    Record* before = t.get("k");
    t.track.log.clear();
    t.update("k", "new", 2);
    // The new copies are made before the old ones are closed, so an update whose values point into
    // the item's own areas still reads live memory.
    EXPECT_EQ(t.track.log,
              (std::vector<std::string>{"initkey:k", "initdata:new", "closekey:k", "closedata:old"}));
    Record* after = t.get("k");
    // Update rewrites the item in place rather than moving it.
    EXPECT_EQ(after, before);  // the same item, in place
    EXPECT_STREQ(after->text, "new");
    EXPECT_EQ(after->weight, 2);
    EXPECT_EQ(t.track.live.size(), 2u);  // one key copy, one text copy
}

TEST(DataHash, UpdateFromTheItemsOwnAreas)
{
    struct Case {
        const char* name;
        bool own_key, own_data, modified_copy;
    } cases[] = {
        {"own key and data", true, true, false},
        {"own key", true, false, false},
        {"own data", false, true, false},
        {"copy of the record, changed", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeepTable t;
        t.put("k", "text", 3);
        xp_key_data_pair_t pair;
        Name k{const_cast<char*>("k")};
        ASSERT_TRUE(xpdh_get_pair(&t.ht, &k, &pair));
        Record other{const_cast<char*>("other"), 4};
        // The copy shares the text pointer with the item, so the update must copy that text before
        // closing the old one.
        Record copy = *static_cast<const Record*>(pair.data);  // shares the text the item owns
        copy.weight = 5;
        const void* key = c.own_key ? pair.key : &k;
        // Picks the data source per case: the changed copy, the item's own data area, or an
        // unrelated Record.
        const void* data = c.modified_copy ? &copy : c.own_data ? pair.data : &other;
        xpdh_update(&t.ht, key, data);
        Record* r = t.get("k");
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->text, c.own_data || c.modified_copy ? "text" : "other");
        EXPECT_EQ(r->weight, c.modified_copy ? 5 : c.own_data ? 3 : 4);
        // The key area is still readable after the update because the item stayed in place.
        EXPECT_STREQ(static_cast<const Name*>(pair.key)->s, "k");
    }
}

TEST(DataHash, CompareReceivesTheSearchedKeyFirst)
{
    // Static because the logging lambda has no captures and must convert to a plain function
    // pointer.
    static std::vector<std::pair<const void*, const void*>> calls;
    auto logging = [](const void* a, const void* b) -> int {
        calls.emplace_back(a, b);
        return name_compr(a, b);
    };
    struct Case {
        const char* name;
        void (*run)(xp_datahash_t* ht, const Name* key);
    } cases[] = {
        {"put", [](xp_datahash_t* ht, const Name* k) { xpdh_put(ht, k, nullptr); }},
        {"update", [](xp_datahash_t* ht, const Name* k) { xpdh_update(ht, k, nullptr); }},
        {"new", [](xp_datahash_t* ht, const Name* k) { xpdh_new(ht, k, nullptr, nullptr); }},
        {"get", [](xp_datahash_t* ht, const Name* k) { xpdh_get(ht, k); }},
        {"contains", [](xp_datahash_t* ht, const Name* k) { xpdh_contains(ht, k); }},
        {"get_pair",
         [](xp_datahash_t* ht, const Name* k) {
             xp_key_data_pair_t pair;
             xpdh_get_pair(ht, k, &pair);
         }},
        {"del", [](xp_datahash_t* ht, const Name* k) { xpdh_del(ht, k); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xp_datahash_t ht;
        // One bucket: the searched key meets every stored one.
        xp_init_datahash(&ht, 1, nullptr, logging, sizeof(Name), nullptr, nullptr, sizeof(int), nullptr, nullptr);
        Name stored[] = {{const_cast<char*>("a")}, {const_cast<char*>("k")}, {const_cast<char*>("z")}};
        for (const Name& n : stored) xpdh_put(&ht, &n, nullptr);
        std::set<const void*> areas;
        for (const Name& n : stored) {
            xp_key_data_pair_t pair;
            ASSERT_TRUE(xpdh_get_pair(&ht, &n, &pair));
            // Collects the item key areas, so each compare's second argument can be checked
            // against them.
            areas.insert(pair.key);
        }
        calls.clear();
        std::string text = "k";
        // The searched Name points at a different buffer than the stored "k", so only name_compr's
        // content compare can match them.
        Name key{text.data()};
        c.run(&ht, &key);
        EXPECT_FALSE(calls.empty());
        for (auto& [searched, area] : calls) {
            // Every compare gets the searched key first and an item's key area second.
            EXPECT_EQ(searched, &key);
            EXPECT_TRUE(areas.count(area));
        }
        xp_close_datahash(&ht);
    }
}

TEST(DataHash, NewFindsOrInserts)
{
    xp_datahash_t ht;
    xp_init_datahash(&ht, 5, nullptr, nullptr, sizeof(int), nullptr, nullptr, sizeof(double), nullptr, nullptr);
    int key = 7;
    xp_bool created = xp_false;
    // A null data pointer leaves the new area unset, for the caller to fill.
    auto* area = static_cast<double*>(xpdh_new(&ht, &key, nullptr, &created));  // data left unset
    EXPECT_TRUE(created);
    ASSERT_NE(area, nullptr);
    *area = 2.5;
    double other = 9;
    // A present key gives back the same area with created cleared.
    EXPECT_EQ(xpdh_new(&ht, &key, &other, &created), area);
    EXPECT_FALSE(created);
    EXPECT_EQ(*area, 2.5);  // data ignored for a present key
    // created may be null.
    EXPECT_EQ(xpdh_new(&ht, &key, &other, nullptr), area);
    int key2 = 8;
    // A new key with data gets that data copied in: 9.
    EXPECT_EQ(*static_cast<double*>(xpdh_new(&ht, &key2, &other, &created)), 9);
    EXPECT_TRUE(created);
    xp_close_datahash(&ht);
}

TEST(DataHash, NewOnAPresentKeyCallsNothing)
{
    DeepTable t;
    t.put("k", "text");
    t.track.log.clear();
    Name k{const_cast<char*>("k")};
    Record r{const_cast<char*>("ignored"), 0};
    // Preset to true so the test shows new writes false for a present key.
    xp_bool created = xp_true;
    auto* got = static_cast<Record*>(xpdh_new(&t.ht, &k, &r, &created));
    EXPECT_FALSE(created);
    EXPECT_STREQ(got->text, "text");
    EXPECT_TRUE(t.track.log.empty());
}

TEST(DataHash, GetPairAndDelete)
{
    DeepTable t;
    t.put("a", "1");
    t.put("b", "2");
    // Sentinel values show that a failed get_pair leaves the pair untouched.
    xp_key_data_pair_t pair = {reinterpret_cast<const void*>(1), reinterpret_cast<const void*>(2)};
    Name absent{const_cast<char*>("zz")};
    EXPECT_FALSE(xpdh_get_pair(&t.ht, &absent, &pair));
    EXPECT_EQ(pair.key, reinterpret_cast<const void*>(1));
    EXPECT_EQ(pair.data, reinterpret_cast<const void*>(2));
    Name a{const_cast<char*>("a")};
    ASSERT_TRUE(xpdh_get_pair(&t.ht, &a, &pair));
    EXPECT_STREQ(static_cast<const Name*>(pair.key)->s, "a");
    EXPECT_EQ(pair.data, t.get("a"));
    t.track.log.clear();
    EXPECT_TRUE(xpdh_del(&t.ht, &a));
    // Deletion closes the key before the data.
    EXPECT_EQ(t.track.log, (std::vector<std::string>{"closekey:a", "closedata:1"}));
    EXPECT_FALSE(xpdh_del(&t.ht, &a));
    EXPECT_EQ(xpdh_count(&t.ht), 1);
    // What is left is b's name and text copies.
    EXPECT_EQ(t.track.live.size(), 2u);
}

// ---- enumeration -----------------------------------------------------------------

TEST(DataHash, EnumerateHandsOutTheItemsAreas)
{
    xp_datahash_t ht;
    xp_init_datahash(&ht, 7, first_byte_bucket, nullptr, 4, nullptr, nullptr, sizeof(int), nullptr, nullptr);
    // Each literal is split after its escape so the hex escape stays one byte. With the
    // terminating zero each literal gives exactly 4 key bytes, placing the keys in buckets 0, 2, 2
    // and 6.
    const char* keys[] = {"\x00" "aa", "\x02" "bb", "\x02" "cc", "\x06" "dd"};
    for (int i = 0; i < 4; i++) xpdh_put(&ht, keys[i], &i);
    struct Seen {
        std::vector<const void*> pairs;
        std::vector<std::pair<const void*, const void*>> areas;
    };
    auto record = [](void* param, xp_key_data_pair_t* pair) -> xp_bool {
        auto* seen = static_cast<Seen*>(param);
        seen->pairs.push_back(pair);
        seen->areas.emplace_back(pair->key, pair->data);
        return xp_true;
    };
    struct Case {
        int start, end, visits;
    } cases[] = {{-5, 100, 4}, {2, 3, 2}, {3, 6, 0}, {6, 99, 1}};
    for (const Case& c : cases) {
        Seen seen;
        EXPECT_EQ(xpdh_enumerate_ex(&ht, record, &seen, c.start, c.end), c.visits);
        ASSERT_EQ(seen.areas.size(), static_cast<size_t>(c.visits));
        for (auto& [key, data] : seen.areas) {
            // The areas outlive the call: they are the item's own.
            xp_key_data_pair_t pair;
            // The pointers kept from the callback still equal what get_pair returns after
            // enumeration ends.
            ASSERT_TRUE(xpdh_get_pair(&ht, key, &pair));
            EXPECT_EQ(pair.key, key);
            EXPECT_EQ(pair.data, data);
        }
    }
    int calls = 0;
    auto stop_second = [](void* n, xp_key_data_pair_t*) -> xp_bool {
        return ++*static_cast<int*>(n) < 2 ? xp_true : xp_false;
    };
    // The callback ran twice but the result is 1, so the item whose callback answered xp_false is
    // not counted.
    EXPECT_EQ(xpdh_enumerate(&ht, stop_second, &calls), 1);
    EXPECT_EQ(calls, 2);
    xp_close_datahash(&ht);
}

TEST(DataHashEnum, DeleteWhileEnumerating)
{
    struct Case {
        const char* name;
        int start, end;
        bool (*doomed)(char tag);
    } cases[] = {
        {"everything", 0, 7, [](char) { return true; }},
        {"every other", 0, 7, [](char t) { return (t - 'a') % 2 == 0; }},
        {"last bucket", 6, 7, [](char) { return true; }},
        {"middle range", 2, 6, [](char) { return true; }},
        {"nothing", 0, 7, [](char) { return false; }},
    };
    // Byte 0 names the bucket, byte 1 tags the item.
    const char* keys[] = {"\x00" "a", "\x00" "b", "\x02" "c", "\x02" "d", "\x02" "e", "\x05" "f", "\x06" "g",
                          "\x06" "h"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker track;
        g_track = &track;
        xp_datahash_t ht;
        // Keys are 2 bytes, bucket then tag, so the literals' terminating zero is not part of the
        // key. The close callbacks log the tag and "data".
        xp_init_datahash(
            &ht, 7, first_byte_bucket, nullptr, 2, nullptr,
            [](void* area) { g_track->log.push_back(std::string("key:") + static_cast<char*>(area)[1]); },
            sizeof(int), nullptr, [](void*) { g_track->log.push_back("data"); });
        for (const char* k : keys) xpdh_put(&ht, k, nullptr);
        int expect_left = 0;
        size_t doomed = 0;
        for (const char* k : keys) {
            bool in_range = k[0] >= c.start && k[0] < c.end;
            if (in_range && c.doomed(k[1])) doomed++;
            else expect_left++;
        }
        // Enumerates buckets in [start, end) only.
        xp_datahashenum_t* e = xp_create_datahashenum_ex(&ht, c.start, c.end);
        bool ok = xpdhe_next(e);
        while (ok) {
            char tag = static_cast<char*>(xpdhe_key(e))[1];
            EXPECT_EQ(xpdhe_data(e), xpdh_get(&ht, xpdhe_key(e)));
            // xpdhe_del removes the current item and moves on, answering whether one remains, so
            // next is never called after a delete.
            ok = c.doomed(tag) ? xpdhe_del(e) : xpdhe_next(e);
        }
        xp_destroy_datahashenum(e);
        EXPECT_EQ(xpdh_count(&ht), expect_left);
        EXPECT_EQ(track.log.size(), 2 * doomed);  // each close once per deleted item
        for (const char* k : keys) {
            bool in_range = k[0] >= c.start && k[0] < c.end;
            EXPECT_EQ(xpdh_contains(&ht, k), !(in_range && c.doomed(k[1]))) << k[1];
        }
        track.log.clear();
        xp_close_datahash(&ht);
        // Closing the table closes the remaining items, key and data each once.
        EXPECT_EQ(track.log.size(), 2u * static_cast<size_t>(expect_left));
        g_track = nullptr;
    }
}

TEST(DataHashEnum, WholeTableEnumerator)
{
    xp_datahash_t ht;
    xp_init_datahash(&ht, 3, nullptr, nullptr, sizeof(int), nullptr, nullptr, 0, nullptr, nullptr);
    for (int i = 0; i < 10; i++) xpdh_put(&ht, &i, nullptr);
    xp_datahashenum_t e;
    xp_init_datahashenum(&e, &ht);
    // A fresh enumerator sits before the first bucket, with end equal to the bucket count.
    EXPECT_EQ(e.idx, -1);
    EXPECT_EQ(e.end, 3);
    std::set<int> seen;
    while (xpdhe_next(&e)) seen.insert(*static_cast<int*>(xpdhe_key(&e)));
    EXPECT_EQ(seen.size(), 10u);
    // Once exhausted, next keeps answering false.
    EXPECT_FALSE(xpdhe_next(&e));
    xp_close_datahashenum(&e);
    xp_init_datahashenum(&e, &ht);
    bool ok = xpdhe_next(&e);
    while (ok) ok = xpdhe_del(&e);
    EXPECT_EQ(xpdh_count(&ht), 0);
    xp_close_datahash(&ht);
}

// ---- statistics and clear ------------------------------------------------------------

TEST(DataHash, StatisticOfChainDepths)
{
    // Statistics are over the items' positions in their chains. Three keys in bucket 0 sit at
    // depths 1, 2 and 3, giving mean 2 and variance 2/3. Depths 1, 2, 1 and 1 give mean 1.25 and
    // variance (0.0625 × 3 + 0.5625) / 4 = 0.1875.
    struct Case {
        std::vector<const char*> keys;
        double mean, variance;
    } cases[] = {
        {{}, 0.0, 0.0},
        {{"\x00" "a", "\x01" "b", "\x02" "c"}, 1.0, 0.0},
        {{"\x00" "a", "\x00" "b", "\x00" "c"}, 2.0, 2.0 / 3.0},
        {{"\x00" "a", "\x00" "b", "\x01" "c", "\x02" "d"}, 1.25, 0.1875},
    };
    for (const Case& c : cases) {
        xp_datahash_t ht;
        xp_init_datahash(&ht, 3, first_byte_bucket, nullptr, 2, nullptr, nullptr, 0, nullptr, nullptr);
        for (const char* k : c.keys) xpdh_put(&ht, k, nullptr);
        // Preset to -1, so the empty case must write both as 0.
        double mean = -1, variance = -1;
        xpdh_statistic(&ht, &mean, &variance);
        EXPECT_DOUBLE_EQ(mean, c.mean);
        EXPECT_NEAR(variance, c.variance, 1e-12);
        xp_close_datahash(&ht);
    }
}

TEST(DataHash, ClearGoesBucketByBucketKeyBeforeData)
{
    Tracker track;
    g_track = &track;
    xp_datahash_t ht;
    // Byte 0 names the bucket, byte 1 tags the item.
    xp_init_datahash(
        &ht, 5, first_byte_bucket, nullptr, 2, nullptr,
        [](void* area) { g_track->log.push_back(std::string("key:") + static_cast<char*>(area)[1]); }, 1, nullptr,
        [](void* area) { g_track->log.push_back(std::string("data:") + *static_cast<char*>(area)); });
    const char* keys[] = {"\x04" "z", "\x00" "a", "\x00" "b", "\x02" "c"};
    // Data is the key's tag byte, so each close log names its item.
    for (const char* k : keys) xpdh_put(&ht, k, k + 1);
    xpdh_clear(&ht);
    // Ascending buckets, each chain from its head (the newest first).
    EXPECT_EQ(track.log, (std::vector<std::string>{"key:b", "data:b", "key:a", "data:a", "key:c", "data:c", "key:z",
                                                   "data:z"}));
    EXPECT_EQ(xpdh_count(&ht), 0);
    track.log.clear();
    xpdh_clear(&ht);  // empty: nothing to close
    EXPECT_TRUE(track.log.empty());
    xp_close_datahash(&ht);
    g_track = nullptr;
}

TEST(DataHash, ClearClosesEachItemOnceAndStaysUsable)
{
    xp_datahash_t* ht;
    {
        DeepTable t(3);
        for (const char* k : {"a", "b", "c", "d", "e"}) t.put(k, k);
        // Ten live copies: five names and five texts.
        EXPECT_EQ(t.track.live.size(), 10u);
        xpdh_clear(&t.ht);
        EXPECT_EQ(xpdh_count(&t.ht), 0);
        EXPECT_TRUE(t.track.live.empty());
        EXPECT_EQ(t.track.log.size(), 20u);  // 5 x (init key, init data), then 5 x (close, close)
        // put returning true shows the cleared table accepts the key again.
        EXPECT_TRUE(t.put("a", "again"));
        EXPECT_STREQ(t.get("a")->text, "again");
    }
    // A heap-created table that destroy must close and free.
    ht = xp_create_datahash(3, nullptr, nullptr, 1, nullptr, nullptr, 1, nullptr, nullptr);
    xpdh_put(ht, "x", "y");
    xp_destroy_datahash(ht);
}

// ---- model-based ---------------------------------------------------------------------

TEST(DataHashModel, RandomOperationsMatchAMap)
{
    // Five buckets for 25 keys keep chains long, so middle-of-chain deletes and updates are
    // exercised.
    DeepTable t(5);
    std::map<std::string, std::pair<std::string, long double>> model;
    // A fixed seed keeps every run and its failing step reproducible.
    std::mt19937 rng(7051);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int step = 0; step < 3000; step++) {
        std::string key = xp_test::numbered("n", pick(25));
        std::string text = xp_test::numbered("t", step);
        long double weight = step / 4.0L;
        auto found = model.find(key);
        bool present = found != model.end();
        // Ranges of op: put 25, update 15, new 10, del 15, get 15, update from own areas 8, delete
        // through enumerator 8, clear 1, contains 3, out of 100.
        int op = pick(100);
        SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " " << key);
        Name k{const_cast<char*>(key.c_str())};
        Record r{const_cast<char*>(text.c_str()), weight};
        if (op < 25) {
            EXPECT_EQ(xpdh_put(&t.ht, &k, &r), !present);
            if (!present) model[key] = {text, weight};
        } else if (op < 40) {
            xpdh_update(&t.ht, &k, &r);
            model[key] = {text, weight};
        } else if (op < 50) {
            xp_bool created;
            auto* got = static_cast<Record*>(xpdh_new(&t.ht, &k, &r, &created));
            EXPECT_EQ(created, !present);
            if (!present) model[key] = {text, weight};
            // got->text is a char pointer compared with a std::string, so this compares contents.
            EXPECT_EQ(got->text, model[key].first);
        } else if (op < 65) {
            EXPECT_EQ(xpdh_del(&t.ht, &k), present);
            model.erase(key);
        } else if (op < 80) {
            Record* got = t.get(key.c_str());
            EXPECT_EQ(got != nullptr, present);
            if (got && present) {
                // found was taken before the op; a get does not change the model, so it is still
                // valid.
                EXPECT_EQ(got->text, found->second.first);
                EXPECT_EQ(got->weight, found->second.second);
            }
        } else if (op < 88) {
            // Update from the item's own areas, the weight changed in place.
            xp_key_data_pair_t pair;
            if (xpdh_get_pair(&t.ht, &k, &pair)) {
                // Changes the weight inside the item, then updates from the item's own key and
                // data areas.
                static_cast<Record*>(const_cast<void*>(pair.data))->weight += 1;
                xpdh_update(&t.ht, pair.key, pair.data);
                model[key].second += 1;
            }
        } else if (op < 96) {
            // Delete through the enumerator every record whose text ends in 7.
            xp_datahashenum_t e;
            xp_init_datahashenum(&e, &t.ht);
            bool ok = xpdhe_next(&e);
            while (ok) {
                std::string s = static_cast<Record*>(xpdhe_data(&e))->text;
                // Texts end in the step's last digit, so this deletes about a tenth of the items.
                ok = s.back() == '7' ? xpdhe_del(&e) : xpdhe_next(&e);
            }
            for (auto it = model.begin(); it != model.end();)
                it = it->second.first.back() == '7' ? model.erase(it) : std::next(it);
        } else if (op < 97) {
            xpdh_clear(&t.ht);
            model.clear();
        } else {
            EXPECT_EQ(xpdh_contains(&t.ht, &k), present);
        }
        ASSERT_EQ(xpdh_count(&t.ht), static_cast<int>(model.size()));
        ASSERT_EQ(t.track.live.size(), 2 * model.size());  // one name and one text per item
        // Every 25 steps a full enumeration must rebuild exactly the model.
        if (step % 25 == 0) {
            std::map<std::string, std::pair<std::string, long double>> seen;
            xpdh_enumerate(
                &t.ht,
                [](void* param, xp_key_data_pair_t* pair) -> xp_bool {
                    auto* r = static_cast<const Record*>(pair->data);
                    (*static_cast<std::map<std::string, std::pair<std::string, long double>>*>(
                        param))[static_cast<const Name*>(pair->key)->s] = {r->text, r->weight};
                    return xp_true;
                },
                &seen);
            ASSERT_EQ(seen, model);
        }
    }
}

}  // namespace
