// The size of a stress loop. The Windows suites run under Wine on an
// emulated processor, where every contended lock is a round trip to the
// Wine server and a loop that takes a second on Linux takes minutes; there
// the loops run a twentieth of their size (at least once), which still
// interleaves the threads thousands of times.
#pragma once

namespace xptest {

constexpr int stress(int n)
{
#if defined(_WIN32)
    return n / 20 > 0 ? n / 20 : 1;
#else
    return n;
#endif
}

}  // namespace xptest
