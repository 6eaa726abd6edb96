/*
 * Tests a pointer bag: a growable slot array that hands out integer indexes, puts freed slots on a
 * chain that add reuses newest first, passes stored items through optional dup and free hooks, and
 * offers enumerators that walk occupied slots in both directions. Indexes come from the chain when
 * it is non-empty and otherwise from insidx, doubling len when insidx reaches it. del releases
 * through the free hook and forget does not, while clear and close release every occupied slot. A
 * random test keeps a model of slots and chain in step with the bag, and a 32-bit death test
 * expects an abort when slot bytes overflow size_t.
 */
#include "base/ptrbag.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "support/owned_values.h"
#include "support/aborted.h"

namespace {

using xptest::OwnedInts;

// Integer values cast to pointers serve as items; tests with null hooks only compare them.
void* as_item(intptr_t v) { return reinterpret_cast<void*>(v); }

// Collects every item passed to the free hook, in call order; global, so tests clear it first.
std::vector<void*> g_freed;
void record_free(void* p) { g_freed.push_back(p); }

TEST(PtrBag, IndexesGrowFromZeroAndTheArrayDoublesWhenFull)
{
    xp_ptrbag_t bag;
    // Length 2: the third add finds no free slot and insidx equal to len, so len doubles to 4 and
    // index 2 is used.
    xp_init_ptrbag(&bag, 2, nullptr, nullptr);
    EXPECT_EQ(xppb_add(&bag, as_item(0xa0)), 0);
    EXPECT_EQ(xppb_add(&bag, as_item(0xb0)), 1);
    EXPECT_EQ(bag.len, 2);
    EXPECT_EQ(xppb_add(&bag, as_item(0xc0)), 2);
    EXPECT_EQ(bag.len, 4);
    // del puts index 1 on the free chain, so the next add returns 1 rather than 3.
    xppb_del(&bag, 1);
    EXPECT_EQ(xppb_add(&bag, as_item(0xd0)), 1);
    const struct {
        int idx;
        intptr_t value;
    } cases[] = {{0, 0xa0}, {1, 0xd0}, {2, 0xc0}};
    for (const auto& c : cases) {
        void* got = nullptr;
        EXPECT_TRUE(xppb_get(&bag, c.idx, &got));
        EXPECT_EQ(got, as_item(c.value));
        EXPECT_EQ(xppb_item(&bag, c.idx), as_item(c.value));
    }
    // cnt counts occupied slots; insidx is one past the highest index handed out (3), below len
    // (4).
    EXPECT_EQ(bag.cnt, 3);
    EXPECT_EQ(bag.insidx, 3);
    xp_close_ptrbag(&bag);
}

TEST(PtrBag, FreedSlotsAreReusedNewestFirst)
{
    xp_ptrbag_t* bag = xp_create_ptrbag(4, nullptr, nullptr);
    for (int i = 0; i < 4; i++) xppb_add(bag, as_item(0x100 + i));
    // Slot 0 freed first, slot 2 last; the chain reuses 2 then 0.
    xppb_del(bag, 0);
    xppb_forget(bag, 2);
    void* got = as_item(1);
    // get on a free slot returns false and leaves the output untouched.
    EXPECT_FALSE(xppb_get(bag, 2, &got));
    EXPECT_EQ(got, as_item(1));  // nothing stored for a free slot
    EXPECT_EQ(xppb_add(bag, as_item(0x200)), 2);
    EXPECT_EQ(xppb_add(bag, as_item(0x201)), 0);
    // With the chain empty and insidx at len 4, add doubles len to 8 and returns index 4.
    EXPECT_EQ(xppb_add(bag, as_item(0x202)), 4);  // chain empty, full: grows
    EXPECT_EQ(bag->len, 8);
    xp_destroy_ptrbag(bag);
}

TEST(PtrBag, NullIsStorableAndReachesTheFreeFunction)
{
    g_freed.clear();
    xp_ptrbag_t bag;
    xp_init_ptrbag(&bag, 1, nullptr, record_free);
    EXPECT_EQ(xppb_add(&bag, as_item(0x10)), 0);
    // Null is stored like any other item; get reports the slot occupied and yields null.
    EXPECT_EQ(xppb_add(&bag, nullptr), 1);
    void* got = as_item(1);
    EXPECT_TRUE(xppb_get(&bag, 1, &got));
    EXPECT_EQ(got, nullptr);
    // clear passes each occupied item to the hook in index order, null included, then restarts
    // indexes at 0 while keeping len.
    xppb_clear(&bag);
    EXPECT_EQ(g_freed, (std::vector<void*>{as_item(0x10), nullptr}));
    EXPECT_EQ(bag.cnt, 0);
    EXPECT_EQ(xppb_add(&bag, as_item(0x20)), 0);  // indexes start over
    EXPECT_EQ(bag.len, 2);                        // the array stays
    g_freed.clear();
    // close releases only what is still stored, here the one item added after clear.
    xp_close_ptrbag(&bag);
    EXPECT_EQ(g_freed, std::vector<void*>{as_item(0x20)});
}

TEST(PtrBag, DeleteFreesOnceAndForgetFreesNothing)
{
    g_freed.clear();
    xp_ptrbag_t bag;
    xp_init_ptrbag(&bag, 4, nullptr, record_free);
    xppb_add(&bag, as_item(0x10));
    xppb_add(&bag, as_item(0x20));
    // forget empties slot 0 without a hook call; del on slot 1 calls it once; close finds nothing
    // left, so one entry remains.
    xppb_forget(&bag, 0);
    EXPECT_TRUE(g_freed.empty());
    xppb_del(&bag, 1);
    EXPECT_EQ(g_freed, std::vector<void*>{as_item(0x20)});
    EXPECT_EQ(bag.cnt, 0);
    xp_close_ptrbag(&bag);
    EXPECT_EQ(g_freed.size(), 1u);
}

TEST(PtrBag, OccupiedMeansOutsideTheSlotArrayComparedUnsigned)
{
    xp_ptrbag_t bag;
    xp_init_ptrbag(&bag, 4, nullptr, nullptr);
    // The check works on the array's byte range [first, end): a value inside counts as a free-slot
    // link, any value outside as an item.
    const uintptr_t first = reinterpret_cast<uintptr_t>(bag.items);
    const uintptr_t end = first + 4 * sizeof(void*);
    const struct {
        uintptr_t value;
        bool occupied;
    } cases[] = {
        {0, true},          {first - 1, true}, {first, false}, {first + 1, false},  // the end marker
        {end - 1, false},   {end, true},       {UINTPTR_MAX, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xppb_is_valid_item(&bag, reinterpret_cast<void*>(c.value)), c.occupied)
            << std::hex << c.value - first;
    // A fresh bag's chain head is first+1, inside the range but not a slot address, which is why
    // first+1 reads as not occupied.
    EXPECT_EQ(bag.empty, reinterpret_cast<void**>(first + 1));
    xp_close_ptrbag(&bag);

    // An array across the middle of the address space, two slots below it
    // and two above: its upper slots are negative as signed numbers, yet
    // inside. Nothing is dereferenced.
    const uintptr_t middle = UINTPTR_MAX / 2 + 1;
    const uintptr_t slot = sizeof(void*);
    // Zero-initialised and never closed, because items is not a real allocation.
    xp_ptrbag_t fake{};
    fake.items = reinterpret_cast<void**>(middle - 2 * slot);
    fake.len = 4;
    EXPECT_FALSE(xppb_is_valid_item(&fake, reinterpret_cast<void*>(middle)));
    EXPECT_FALSE(xppb_is_valid_item(&fake, reinterpret_cast<void*>(middle + 2 * slot - 1)));
    EXPECT_TRUE(xppb_is_valid_item(&fake, reinterpret_cast<void*>(middle + 2 * slot)));
    EXPECT_TRUE(xppb_is_valid_item(&fake, reinterpret_cast<void*>(middle - 2 * slot - 1)));
}

class PtrBagEnum : public ::testing::Test {
protected:
    // Occupied slots 0, 2 and 3; slot 1 free.
    void SetUp() override
    {
        // Four items 0x10..0x40 fill slots 0-3; slot 1 is then forgotten, so no hook runs and
        // g_freed starts empty.
        g_freed.clear();
        xp_init_ptrbag(&bag, 4, nullptr, record_free);
        for (int i = 0; i < 4; i++) xppb_add(&bag, as_item(0x10 * (i + 1)));
        xppb_forget(&bag, 1);
        xp_init_ptrbagenum(&e, &bag);
    }
    void TearDown() override { xp_close_ptrbag(&bag); }
    xp_ptrbag_t bag;
    xp_ptrbagenum_t e;
};

TEST_F(PtrBagEnum, NextVisitsOccupiedSlotsUpwardsAndPrevDownwards)
{
    std::vector<int> up;
    while (xppbe_next(&e)) up.push_back(e.idx);
    EXPECT_EQ(up, (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(e.idx, bag.insidx);
    EXPECT_FALSE(xppbe_next(&e));  // stays at the end
    std::vector<int> down;
    while (xppbe_prev(&e)) down.push_back(e.idx);
    EXPECT_EQ(down, (std::vector<int>{3, 2, 0}));
    EXPECT_EQ(e.idx, -1);
    EXPECT_FALSE(xppbe_prev(&e));  // stays before the start
    // From -1, next finds slot 0 again.
    EXPECT_TRUE(xppbe_next(&e));
    EXPECT_EQ(e.idx, 0);
    EXPECT_EQ(xppbe_item(&e), as_item(0x10));
}

TEST_F(PtrBagEnum, PrevFromAFreshEnumeratorIsFalseAtOnce)
{
    EXPECT_FALSE(xppbe_prev(&e));
    EXPECT_EQ(e.idx, -1);
}

TEST_F(PtrBagEnum, DeleteMovesOnToTheNextOccupiedSlot)
{
    ASSERT_TRUE(xppbe_next(&e));
    // del on the enumerator releases the current item through the hook and moves to the next
    // occupied slot, skipping free slot 1; it returns whether one was found, so the third call
    // frees slot 3 and returns false.
    EXPECT_TRUE(xppbe_del(&e));
    EXPECT_EQ(e.idx, 2);
    EXPECT_EQ(g_freed, std::vector<void*>{as_item(0x10)});
    EXPECT_TRUE(xppbe_del(&e));
    EXPECT_FALSE(xppbe_del(&e));
    EXPECT_EQ(bag.cnt, 0);
    EXPECT_EQ(g_freed.size(), 3u);

    // An enumerator on the emptied bag finds nothing; it is closed, then destroyed.
    xp_ptrbagenum_t* heap = xp_create_ptrbagenum(&bag);
    EXPECT_FALSE(xppbe_next(heap));
    xp_close_ptrbagenum(heap);
    xp_destroy_ptrbagenum(heap);
}

// Random adds, deletes and forgets against a model of the slots and of the
// free chain (a stack of indexes): the index each add returns, every slot's
// content and both enumeration orders are checked after every step, and the
// counting hooks prove each stored copy is released once (forgotten ones by
// the test itself).
TEST(PtrBagModel, RandomChurnMatchesSlotModel)
{
    // owned.live() must equal cnt after each step; bad_frees must stay 0 at the end.
    OwnedInts owned;
    xp_ptrbag_t bag;
    // Capacity 1 makes the array double many times during the run.
    xp_init_ptrbag(&bag, 1, &OwnedInts::dup, &OwnedInts::free);
    // slots holds each index's value or nothing; free_chain is a stack whose back is the newest
    // freed index.
    std::vector<std::optional<int>> slots;
    std::vector<int> free_chain;
    std::mt19937 rng(777);
    auto occupied = [&] {
        std::vector<int> out;
        for (size_t i = 0; i < slots.size(); i++)
            if (slots[i]) out.push_back(static_cast<int>(i));
        return out;
    };
    for (int step = 0; step < 4000; step++) {
        std::vector<int> used = occupied();
        const unsigned op = rng() % 100;
        // Add half the time, and always when nothing is occupied, since the other branches pick
        // from used.
        if (op < 50 || used.empty()) {
            int v = step;
            // Passes &v, a loop local; the later reads of stored values rely on the dup hook
            // keeping its own copy.
            int idx = xppb_add(&bag, &v);
            int expect;
            // Expected index: the newest freed slot, else the next new one, which extends the
            // model.
            if (!free_chain.empty()) {
                expect = free_chain.back();
                free_chain.pop_back();
            } else {
                expect = static_cast<int>(slots.size());
                slots.emplace_back();
            }
            ASSERT_EQ(idx, expect) << "step " << step;
            slots[idx] = v;
        } else if (op < 97) {
            int idx = used[rng() % used.size()];
            // Ops 50-84 delete, 85-96 forget.
            if (op < 85) {
                xppb_del(&bag, idx);
            } else {
                // forget calls no hook, so the test takes the item first and frees it itself to
                // keep the live count right.
                void* p = xppb_item(&bag, idx);
                xppb_forget(&bag, idx);
                OwnedInts::free(p);  // the caller took it over
            }
            slots[idx].reset();
            free_chain.push_back(idx);
        } else if (op < 99) {
            // Delete while walking: drop the odd values.
            xp_ptrbagenum_t e;
            xp_init_ptrbagenum(&e, &bag);
            bool ok = xppbe_next(&e);
            while (ok) {
                int v = *static_cast<int*>(xppbe_item(&e));
                // Odd values are deleted in ascending index order, pushed onto the model's chain
                // in that same order.
                if (v % 2) {
                    slots[e.idx].reset();
                    free_chain.push_back(e.idx);
                    ok = xppbe_del(&e);
                } else {
                    ok = xppbe_next(&e);
                }
            }
        } else {
            // Op 99 clears; the model restarts from index 0.
            xppb_clear(&bag);
            slots.clear();
            free_chain.clear();
        }
        // insidx must match the model's slot count, one past the highest index ever handed out.
        ASSERT_EQ(bag.insidx, static_cast<int>(slots.size()));
        ASSERT_EQ(bag.cnt, static_cast<int>(occupied().size()));
        ASSERT_EQ(owned.live(), bag.cnt);
        for (size_t i = 0; i < slots.size(); i++) {
            void* got = nullptr;
            ASSERT_EQ(xppb_get(&bag, static_cast<int>(i), &got), slots[i].has_value()) << "slot " << i;
            if (slots[i]) {
                ASSERT_EQ(*static_cast<int*>(got), *slots[i]);
            }
        }
        xp_ptrbagenum_t e;
        xp_init_ptrbagenum(&e, &bag);
        std::vector<int> up, down;
        while (xppbe_next(&e)) up.push_back(e.idx);
        while (xppbe_prev(&e)) down.insert(down.begin(), e.idx);
        ASSERT_EQ(up, occupied());
        ASSERT_EQ(down, occupied());
    }
    xp_close_ptrbag(&bag);
    EXPECT_EQ(owned.live(), 0);
    EXPECT_EQ(owned.bad_frees(), 0);
}

}  // namespace

// Where size_t has 32 bits, 2^30 slots are 2^32 bytes: the wrapped product
// bought a zero-byte block.
#if SIZE_MAX <= UINT32_MAX
TEST(PtrBagDeathTest, SlotBytesPastSizeTRunOutOfMemoryInsteadOfWrapping)
{
    // EXPECT_EXIT runs the call in a child, which must die as xptest::aborted() matches with "out
    // of memory" in its output.
    EXPECT_EXIT(xp_create_ptrbag(1 << 30, nullptr, nullptr), xptest::aborted(), "out of memory");
}
#endif
