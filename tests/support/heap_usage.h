// Bytes in use on the process's heap, for the tests that hold a long run of
// calls to bounded memory. Under AddressSanitizer its own allocator keeps the
// count, as malloc's figures do not see its blocks. Only meaningful while no
// other thread allocates.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define XP_HEAP_USAGE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XP_HEAP_USAGE_ASAN 1
#endif
#endif
#ifdef XP_HEAP_USAGE_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace xptest {

inline size_t heap_in_use()
{
#ifdef XP_HEAP_USAGE_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

}  // namespace xptest
