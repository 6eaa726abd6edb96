// Allocations failed on request, for the tests that check how the library
// meets a lack of memory: the calling thread is armed, its allocations are
// counted, and the chosen one (or it and every later one) fails. Other
// threads, such as the scripted peers a test talks to, are never counted nor
// failed.
//
// Linked into a program as xp_failmalloc it replaces malloc and its kin for
// the whole program, the library and the plug-ins it opens (operator new
// allocates through malloc, except under AddressSanitizer, whose operator new
// is its own), and defines XP_FAILMALLOC. Under AddressSanitizer it hands on
// to the sanitizer's allocator; builds that have neither (another sanitizer
// alone, fuzzing, 32-bit) have no xp_failmalloc, and the tests that need it
// are left out or skip. It is not part of xp_test_support: a replaced
// allocator must reach only the programs that ask for it.
#pragma once

#include <cstddef>

namespace xpfail {

struct Plan {
    // The counted allocation to fail, from 1; 0 only counts.
    unsigned long fail_at = 0;
    // Every counted allocation after fail_at fails too.
    bool persistent = false;
    // Smaller allocations are neither counted nor failed.
    size_t min_size = 0;
    // Receives the call stack of the allocation failed at fail_at (-1: none).
    int trace_fd = -1;
    // The allocation at fail_at is traced but not failed: a dry run that
    // tells whose allocation a later run would refuse.
    bool only_trace = false;
    // Keeps the bytes of the blocks the thread allocates less those it frees,
    // by each block's usable size (the allocator's own in-use figures count
    // its caches too), to find leaks where no leak checker runs.
    bool live = false;
};

// Starts counting on the calling thread from 0, with nothing failed yet.
void arm(const Plan& plan);
// Stops counting on the calling thread; returns the allocations counted.
unsigned long disarm();
// Stops counting, failing and keeping live bytes on the calling thread
// without starting again from 0, for the checks a test makes between calls.
void suspend();
// Stops counting and failing but goes on keeping live bytes (after arm): for
// calls that must not fail whose blocks later calls give back.
void spare();
// Counts and fails again after suspend or spare; does nothing before arm or
// after disarm.
void resume();
// Whether an allocation was failed on the calling thread since arm.
bool failed();
// The calling thread's live bytes since arm (Plan::live), 0 without them.
long live_bytes();

// Runs one library call with counting and failing on; the test's own
// allocations around it are neither counted nor failed. A spared call fails
// nothing, but its blocks still count as live, for the later calls that give
// them back.
template <class Call>
auto counted(Call call, bool spared = false)
{
    struct On {
        explicit On(bool spared) { spared ? spare() : resume(); }
        ~On() { suspend(); }
    } on(spared);
    return call();
}

// A call that must not fail, whose blocks still count as live.
template <class Call>
auto spared(Call call)
{
    return counted(call, true);
}

// On SIGABRT, writes to fd a line "xpfail: abort[ in CALL: DETAIL]; refused:
// yes|no" (whether the aborting thread had an allocation failed), the call
// stack, and "xpfail: end of abort stack", then ends as the abort would. For
// children that must say where they aborted; XP_FAILMALLOC only.
void trace_aborts(int fd);
// The call and its detail the abort line names; neither is copied, both stay
// valid (literals). Null: none. Async-signal-safe to change.
void abort_note(const char* call, const char* detail);

}  // namespace xpfail
