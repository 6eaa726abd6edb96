// Bytes in use on the process's heap, as its allocator counts them (the
// sanitizer's allocator in a sanitized build), for tests that hold
// repeated work to bounded memory. Meaningful only while no other thread
// allocates.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define XPTEST_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XPTEST_HEAP_ASAN 1
#endif
#endif

#ifdef XPTEST_HEAP_ASAN
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace xptest {

inline size_t heap_in_use()
{
#ifdef XPTEST_HEAP_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

}  // namespace xptest
