// Cost of one timed write and read against the bare system calls, on a pipe
// and on a socketpair, 4 KiB each way per iteration on one thread. Pairs to
// compare (same run):
//   BM_XpWriteRead/<kind>/-1 (no readiness wait) / BM_PlainWriteRead/<kind>
//   BM_XpWriteRead/<kind>/1000 (a poll before each call) / the same baseline
// kind 0 is a pipe (the library's send fails with ENOTSOCK and a plain write
// follows), kind 1 a socketpair (one send with MSG_NOSIGNAL).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "io/ioutil.h"

namespace {

constexpr int kChunk = 4096;

struct Ends {
    int r = -1, w = -1;
    explicit Ends(int kind)
    {
        int fds[2];
        if ((kind == 0 ? pipe(fds) : socketpair(AF_UNIX, SOCK_STREAM, 0, fds)) != 0)
            std::abort();
        r = fds[0];
        w = fds[1];
    }
    ~Ends()
    {
        close(r);
        close(w);
    }
};

void BM_XpWriteRead(benchmark::State& state)
{
    Ends e(static_cast<int>(state.range(0)));
    const int timeout = static_cast<int>(state.range(1));
    static char buf[kChunk];
    for (auto _ : state) {
        if (xp_write_all(e.w, buf, kChunk, timeout) != kChunk || xp_read_all(e.r, buf, kChunk, timeout) != kChunk)
            state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_XpWriteRead)->ArgsProduct({{0, 1}, {-1, 1000}});

void BM_PlainWriteRead(benchmark::State& state)
{
    Ends e(static_cast<int>(state.range(0)));
    static char buf[kChunk];
    for (auto _ : state) {
        if (write(e.w, buf, kChunk) != kChunk || read(e.r, buf, kChunk) != kChunk)
            state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_PlainWriteRead)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
