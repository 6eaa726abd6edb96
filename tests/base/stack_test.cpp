/*
 * Checks the pointer stack in two ways. An empty stack must refuse pop and peek and leave the
 * output untouched. A long random run of push, pop, peek and pop-without-output must match a
 * std::vector used as the model, with count and top compared after every step.
 */
#include "base/stack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Turns an integer into a distinct pointer value, so entries can be told apart without allocating
// anything.
void* as_item(intptr_t v) { return reinterpret_cast<void*>(v); }

TEST(Stack, EmptyStackReportsFalseAndLeavesTheOutputAlone)
{
    xp_stack_t s;
    xp_init_stack(&s, 2);
    EXPECT_EQ(s.dupfn, nullptr);
    EXPECT_EQ(s.freefn, nullptr);
    // 77 is a sentinel: if a failed pop or peek wrote to out, the check below would see it.
    void* out = as_item(77);
    EXPECT_FALSE(xpst_pop(&s, &out));
    EXPECT_FALSE(xpst_peek(&s, &out));
    EXPECT_EQ(out, as_item(77));
    EXPECT_FALSE(xpst_pop(&s, nullptr));
    xp_close_stack(&s);
}

TEST(Stack, PushPopPeekFollowAVectorModel)
{
    xp_stack_t s;
    xp_init_stack(&s, 1);
    std::vector<void*> model;
    // A fixed seed makes a failure repeat with the same operations. Half the steps push, so the
    // stack tends to grow over the run.
    std::mt19937 rng(5);
    for (int step = 0; step < 2000; step++) {
        const unsigned op = rng() % 10;
        void* out = as_item(-1);
        if (op < 5) {
            void* v = (op == 0) ? nullptr : as_item(step);  // null is an ordinary entry
            xpst_push(&s, v);
            model.push_back(v);
        } else if (op < 8) {
            ASSERT_EQ(xpst_pop(&s, &out), !model.empty());
            if (!model.empty()) {
                EXPECT_EQ(out, model.back());
                model.pop_back();
            }
        } else if (op < 9) {
            ASSERT_EQ(xpst_peek(&s, &out), !model.empty());
            if (!model.empty()) {
                EXPECT_EQ(out, model.back());
            }
        } else {
            // Without an output the top is still removed.
            ASSERT_EQ(xpst_pop(&s, nullptr), !model.empty());
            if (!model.empty()) model.pop_back();
        }
        // Checked after every step, not only at pops, so a wrong count or top is caught where it
        // first appears.
        ASSERT_EQ(xpar_count(&s), static_cast<int>(model.size()));
        ASSERT_EQ(xpar_last_item(&s), model.empty() ? nullptr : model.back());
    }
    xp_close_stack(&s);
}

}  // namespace
