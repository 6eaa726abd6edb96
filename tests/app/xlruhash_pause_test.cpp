// The LRU enumerator's bucket change, when it holds no lock but its
// reference on the item it moves to. This binary compiles the table with a
// pause there, during which another thread evicts, deletes, deletes and then
// evicts, or evicts and diets that item. The enumerator must not return it,
// must not reach freed memory, and the count and every free must stay exact.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "app/xlruhash.h"
#include "support/watchdog.h"
#include "support/xlru_table.h"

namespace {

std::function<void(xp_xlruhashenum_t*)> on_pause;

}  // namespace

// Called by the table in this test build only.
void xlruhash_test_pause(xp_xlruhashenum_t* e)
{
    if (on_pause) on_pause(e);
}

namespace {

using xlrutest::ledger;
using xlrutest::Table;
using Keys = std::vector<std::string>;

struct Case {
    const char* name;
    const char* target;               // the item the enumerator moves to
    std::function<void(Table&)> act;  // runs on another thread
    Keys walk;                        // what the enumerator returns
    int count;                        // live items afterwards
};

TEST(XlruhashPause, BucketChangeSurvivesWhatOthersDoToTheNextItem)
{
    xptest::Watchdog dog("bucket change pause");
    const Case cases[] = {
        // 1 and 2 go to the trash; the walk starts again from the list head.
        {"evict", "2", [](Table& t) { t.put("5", "d5"), t.put("6", "d6"); }, {"1", "3", "4", "5", "6"}, 4},
        // The diet drops the table's reference; the enumerator's frees it.
        {"evict and diet", "2",
         [](Table& t) {
             t.put("5", "d5"), t.put("6", "d6");
             xpxlh_diet(&t.t);
         },
         {"1", "3", "4", "5", "6"},
         4},
        // Still listed, held by the enumerator: stepped over.
        {"delete", "2", [](Table& t) { EXPECT_TRUE(t.del("2")); }, {"1", "3", "4"}, 3},
        // The most recent item: the walk ends standing on it, deleted, and
        // its last reference goes at close.
        {"delete the last", "4", [](Table& t) { EXPECT_TRUE(t.del("4")); }, {"1", "2", "3"}, 3},
        // The deleted item is the least recent one: eviction passes over
        // it and counts and trashes only the live 2.
        {"delete then evict", "1",
         [](Table& t) {
             EXPECT_TRUE(t.del("1"));
             t.put("5", "d5"), t.put("6", "d6");
         },
         {"3", "4", "5", "6"},
         4},
    };
    for (XP_XHASH_LOCK_TYPE mode : {XP_LOCK_READ, XP_LOCK_WRITE}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " mode " << mode);
            size_t before = ledger.live_count();
            {
                // One slot per bucket; capacity 4 holds 1 2 3 4, least recent first.
                Table t(4, 16, 16);
                for (const char* k : {"1", "2", "3", "4"}) t.put(k, std::string("d") + k);
                ledger.record();
                bool acted = false;
                on_pause = [&](xp_xlruhashenum_t* e) {
                    if (acted || std::string(static_cast<const char*>(e->cur->key)) != c.target) return;
                    acted = true;
                    std::thread other([&] { c.act(t); });
                    other.join();
                };
                Keys walk;
                xp_xlruhashenum_t e;
                xp_init_xlruhashenum(&e, &t.t, mode);
                while (xpxlhe_next(&e)) walk.emplace_back(static_cast<const char*>(e.cur->key));
                xp_close_xlruhashenum(&e);
                on_pause = nullptr;
                EXPECT_TRUE(acted);
                EXPECT_EQ(walk, c.walk);
                EXPECT_EQ(xpxlh_count(&t.t), c.count);
                EXPECT_EQ(static_cast<int>(t.order().size()), c.count);
                xpxlh_diet(&t.t);
                // The target is gone, freed exactly once; only live copies remain.
                EXPECT_EQ(ledger.times_freed(c.target), 1);
                EXPECT_EQ(ledger.times_freed(std::string("d") + c.target), 1);
                EXPECT_EQ(ledger.live_count(), before + 2 * static_cast<size_t>(c.count));
            }
            EXPECT_EQ(ledger.live_count(), before);
        }
    }
    EXPECT_EQ(ledger.bad_frees, 0);
}

}  // namespace
