/*
 * Tests a fixed-size circular queue of pointers: put refuses when full, get and peek leave the
 * output alone when empty, and forced_put writes even when full by dropping the oldest entry.
 * Because head and tail are equal both when empty and when full, qstate (empty, normal, full)
 * tells them apart, and peek_at reads by position counted from the oldest entry. A hand-broken
 * state shows count returning -1 with one log record. A random test compares every position
 * against a std::deque for several sizes, and a 32-bit death test expects an abort when slot bytes
 * overflow size_t.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <deque>
#include <random>

#include "support/log_capture.h"
#include "support/aborted.h"

namespace {

// Integer values cast to pointers serve as items; the queue only stores them.
void* as_item(intptr_t v) { return reinterpret_cast<void*>(v); }
// Distinct non-null items; X is the one forced in.
const intptr_t A = 0xa, B = 0xb, C = 0xc, D = 0xd, X = 0x99;

TEST(CirQueue, FillsUpRefusesAPutAndWrapsAround)
{
    xp_cirqueue_t q;
    xp_init_cirqueue(&q, 3);
    EXPECT_EQ(q.qstate, XP_QS_EMPTY);
    EXPECT_EQ(xpcq_count(&q), 0);
    // Three puts fill a size-3 queue and set FULL; the fourth is refused and the count stays 3.
    for (intptr_t v : {A, B, C}) EXPECT_TRUE(xpcq_put(&q, as_item(v)));
    EXPECT_EQ(q.qstate, XP_QS_FULL);
    EXPECT_FALSE(xpcq_put(&q, as_item(D)));
    EXPECT_EQ(xpcq_count(&q), 3);

    void* got = nullptr;
    // get takes the oldest, A, and moves the state to NORMAL.
    ASSERT_TRUE(xpcq_get(&q, &got));
    EXPECT_EQ(got, as_item(A));
    EXPECT_EQ(q.qstate, XP_QS_NORMAL);
    EXPECT_TRUE(xpcq_put(&q, as_item(D)));  // written into slot 0 again
    // After the wrap head equals tail with three entries; only qstate FULL tells this apart from
    // empty.
    EXPECT_EQ(q.qhead, 1);
    EXPECT_EQ(q.qtail, 1);
    const intptr_t expect[] = {B, C, D};
    for (int i = 0; i < 3; i++) {
        got = nullptr;
        // Positions count from the oldest: 0 is B, 1 is C, 2 is D; 3 is past the count.
        ASSERT_TRUE(xpcq_peek_at(&q, i, &got));
        EXPECT_EQ(got, as_item(expect[i])) << "position " << i;
    }
    EXPECT_FALSE(xpcq_peek_at(&q, 3, &got));
    // A null output is allowed; the call then only reports whether the position exists.
    EXPECT_TRUE(xpcq_peek_at(&q, 2, nullptr));
    // peek yields the oldest without removing it.
    ASSERT_TRUE(xpcq_peek(&q, &got));
    EXPECT_EQ(got, as_item(B));
    EXPECT_EQ(xpcq_count(&q), 3);
    xp_close_cirqueue(&q);
}

TEST(CirQueue, OneSlotQueueTogglesBetweenEmptyAndFull)
{
    // With one slot a single put fills the queue and a single get empties it.
    xp_cirqueue_t* q = xp_create_cirqueue(1);
    EXPECT_TRUE(xpcq_put(q, nullptr));  // null is an entry like any other
    EXPECT_EQ(q->qstate, XP_QS_FULL);
    EXPECT_EQ(xpcq_count(q), 1);
    EXPECT_FALSE(xpcq_put(q, as_item(A)));
    void* got = as_item(1);
    ASSERT_TRUE(xpcq_get(q, &got));
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(q->qstate, XP_QS_EMPTY);
    xp_destroy_cirqueue(q);
}

TEST(CirQueue, EmptyQueueLeavesTheOutputAlone)
{
    xp_cirqueue_t q;
    xp_init_cirqueue(&q, 2);
    void* got = as_item(77);
    // All three reads fail on an empty queue and none writes the output.
    EXPECT_FALSE(xpcq_get(&q, &got));
    EXPECT_FALSE(xpcq_peek(&q, &got));
    EXPECT_FALSE(xpcq_peek_at(&q, 0, &got));
    EXPECT_EQ(got, as_item(77));
    EXPECT_EQ(q.qstate, XP_QS_EMPTY);
    xp_close_cirqueue(&q);
}

TEST(CirQueue, ForcedPutDropsTheOldestOnlyWhenFull)
{
    const struct {
        const char* what;
        // Each case gives the starting content, forced_put's return and the content drained after.
        std::deque<intptr_t> start;  // queue of 3
        intptr_t result;
        std::deque<intptr_t> after;
    } cases[] = {
        {"full", {A, B, C}, A, {B, C, X}},
        {"not full", {A, B}, X, {A, B, X}},
        {"empty", {}, X, {X}},
        {"full, oldest null", {0, B, C}, X, {B, C, X}},
    };
    for (const auto& c : cases) {
        xp_cirqueue_t q;
        xp_init_cirqueue(&q, 3);
        for (intptr_t v : c.start) xpcq_put(&q, as_item(v));
        EXPECT_EQ(xpcq_forced_put(&q, as_item(X)), as_item(c.result)) << c.what;
        EXPECT_EQ(xpcq_count(&q), static_cast<int>(c.after.size())) << c.what;
        for (intptr_t v : c.after) {
            void* got = nullptr;
            ASSERT_TRUE(xpcq_get(&q, &got)) << c.what;
            EXPECT_EQ(got, as_item(v)) << c.what;
        }
        xp_close_cirqueue(&q);
    }
}

TEST(CirQueue, BrokenStateIsLoggedAndCountsAsMinusOne)
{
    // The capture's param, 0x1234, is expected back in each record.
    xptest::LogCapture log(reinterpret_cast<void*>(0x1234));
    xp_cirqueue_t q;
    xp_init_cirqueue(&q, 4);
    xpcq_put(&q, as_item(A));
    void* taken = nullptr;
    xpcq_get(&q, &taken);
    q.qstate = XP_QS_NORMAL;  // positions equal, state says neither full nor empty
    // Equal positions under NORMAL fit neither full nor empty, so count returns -1 and logs one
    // record.
    EXPECT_EQ(xpcq_count(&q), -1);
    ASSERT_EQ(log.records().size(), 1u);
    const auto& r = log.records()[0];
    EXPECT_EQ(r.param, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(r.category, "|CQUE|");
    EXPECT_EQ(r.file, "base/queue.cpp");
    EXPECT_EQ(r.line, 101);
    EXPECT_EQ(r.message, "Circular Queue is broken.");
    void* got = as_item(5);
    // The broken queue yields no entry at position 0 and leaves the output alone.
    EXPECT_FALSE(xpcq_peek_at(&q, 0, &got));
    EXPECT_EQ(got, as_item(5));
    xp_close_cirqueue(&q);
}

// Random puts, gets and forced puts against a std::deque bounded by the
// queue size: states, counts and every position checked after each step.
TEST(CirQueue, RandomOperationsMatchDequeModel)
{
    // Size 1 toggles between empty and full; larger sizes wrap around repeatedly.
    for (int size : {1, 2, 3, 7}) {
        xp_cirqueue_t q;
        xp_init_cirqueue(&q, size);
        std::deque<void*> model;
        // A seed per size keeps each run repeatable.
        std::mt19937 rng(size * 1000 + 3);
        for (int step = 0; step < 2000; step++) {
            // step+1 keeps items non-null and distinct, so forced_put's return names one entry.
            void* v = as_item(step + 1);
            // Ops 0-3 put, 4-7 get, 8-9 forced put.
            const unsigned op = rng() % 10;
            if (op < 4) {
                bool ok = xpcq_put(&q, v);
                ASSERT_EQ(ok, static_cast<int>(model.size()) < size);
                if (ok) model.push_back(v);
            } else if (op < 8) {
                void* got = as_item(-1);
                bool ok = xpcq_get(&q, &got);
                ASSERT_EQ(ok, !model.empty());
                if (ok) {
                    ASSERT_EQ(got, model.front());
                    model.pop_front();
                } else {
                    ASSERT_EQ(got, as_item(-1));
                }
            } else {
                void* expect = v;
                // Model of forced_put: when full it drops and returns the front, otherwise it
                // returns the new item.
                if (static_cast<int>(model.size()) == size) {
                    expect = model.front();
                    model.pop_front();
                }
                model.push_back(v);
                ASSERT_EQ(xpcq_forced_put(&q, v), expect);
            }
            const int n = static_cast<int>(model.size());
            ASSERT_EQ(xpcq_count(&q), n);
            // qstate must follow the model size: 0 empty, size full, anything between normal.
            ASSERT_EQ(q.qstate, n == 0 ? XP_QS_EMPTY : n == size ? XP_QS_FULL : XP_QS_NORMAL);
            for (int i = 0; i < n; i++) {
                void* got = nullptr;
                ASSERT_TRUE(xpcq_peek_at(&q, i, &got));
                ASSERT_EQ(got, model[i]) << "size " << size << " step " << step << " position " << i;
            }
            // Position n is one past the last entry.
            ASSERT_FALSE(xpcq_peek_at(&q, n, nullptr));
        }
        xp_close_cirqueue(&q);
    }
}

}  // namespace

// Where size_t has 32 bits, a queue of 2^30 slots asks for 2^32 bytes: the
// wrapped product bought a zero-byte block that the first push overran.
#if SIZE_MAX <= UINT32_MAX
TEST(QueueDeathTest, SlotBytesPastSizeTRunOutOfMemoryInsteadOfWrapping)
{
    // EXPECT_EXIT runs the call in a child, which must die as xptest::aborted() matches with "out
    // of memory" in its output.
    EXPECT_EXIT(xp_create_cirqueue(1 << 30), xptest::aborted(), "out of memory");
}
#endif
