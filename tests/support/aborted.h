// What a death test sees when the library aborts: the process killed by
// SIGABRT on POSIX systems; on Windows the runtime's abort ends it with exit
// code 3.
#pragma once

#include <gtest/gtest.h>

#include <csignal>

namespace xptest {

inline auto aborted()
{
#if defined(_WIN32)
    return ::testing::ExitedWithCode(3);
#else
    return ::testing::KilledBySignal(SIGABRT);
#endif
}

}  // namespace xptest
