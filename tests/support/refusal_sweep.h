// The loop of the tests that refuse each allocation of some calls in turn
// (with the failing allocator of sweep/failmalloc.h).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sweep/failmalloc.h"

namespace xptest {

// One run of the calls under test with an allocation refused.
struct Refusal {
    unsigned long k = 0;      // the counted allocation refused, from 1
    bool persistent = false;  // it and every later one
    bool injected = false;    // an allocation was in fact refused
    long live = 0;            // the thread's bytes the run left allocated
    std::string at;           // "allocation k[ and later]", for messages
};

struct RefusalHooks {
    int trace_fd = -1;                                      // gets the refused allocation's stack
    std::function<void()> before_run;                       // before each run
    std::function<bool(unsigned long k, bool persistent)> skip;  // runs not to make
};

// Makes run() for k = 1, 2, ... with the k-th counted allocation refused,
// first once and then from then on, each until a run refused nothing (the
// calls needed fewer than k allocations). judge(result, refusal) checks each
// run with the test's assertions; a fatal failure ends the loop.
template <class Run, class Judge>
void each_refusal(Run run, Judge judge, const RefusalHooks& hooks = {})
{
    for (bool persistent : {false, true}) {
        for (unsigned long k = 1;; ++k) {
            ASSERT_LT(k, 100000u) << "the run never completed";
            if (hooks.skip && hooks.skip(k, persistent))
                continue;
            if (hooks.before_run)
                hooks.before_run();
            xpfail::arm({.fail_at = k, .persistent = persistent, .trace_fd = hooks.trace_fd, .live = true});
            xpfail::suspend();
            const auto got = run();
            Refusal r;
            r.k = k;
            r.persistent = persistent;
            r.live = xpfail::live_bytes();
            r.injected = xpfail::failed();
            xpfail::disarm();
            r.at = "allocation " + std::to_string(k) + (persistent ? " and later" : "");
            judge(got, r);
            if (::testing::Test::HasFatalFailure() || !r.injected)
                break;
        }
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

}  // namespace xptest
