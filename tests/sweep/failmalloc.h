// A malloc interposer for the allocation-failure sweep: it counts the
// allocations of one armed thread and fails the k-th of them (or, in the
// persistent mode, the k-th and every later one). Other threads, such as the
// scripted peers a scenario talks to, are never counted nor failed. Everything
// is forwarded to the C library's own allocator.
#pragma once

#include <cstddef>

namespace xpsweep {

// Starts counting on the calling thread from 0. fail_at 0 only counts; with
// trace_fd >= 0 the call stack of the failed allocation is written there.
void arm(unsigned long fail_at, bool persistent, int trace_fd);
// Stops counting on the calling thread; returns the allocations counted.
unsigned long disarm();
// Stops and resumes counting on the calling thread without starting again
// from 0, for the checks a scenario makes between calls.
void suspend();
void resume();
// Whether an allocation was failed on the calling thread since arm.
bool failed();

}  // namespace xpsweep
