// Throughput of the buffered writer against a fully buffered FILE* with the
// same 8192-byte buffer, both writing pieces of 16, 80 and 1000 bytes, to
// /dev/null (the cost of the buffering and of the calls) and to a socketpair
// drained by a thread (the writer's real use). Pair to compare (same run,
// same sink and piece size): BM_Writebuf / BM_Fwrite.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "io/writebuf.h"

namespace {

constexpr int kPiecesPerIteration = 1000;
constexpr int kBufSize = 8192;

enum Sink { kDevNull, kSocketpair };

// The descriptor written; for a socketpair a thread reads the other end
// until it is closed.
class Target {
public:
    explicit Target(Sink sink)
    {
        if (sink == kDevNull) {
            fd = open("/dev/null", O_WRONLY);
            return;
        }
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
            std::abort();
        fd = sv[0];
        peer_ = sv[1];
        drain_ = std::thread([this] {
            static char buf[65536];
            while (read(peer_, buf, sizeof buf) > 0) {
            }
        });
    }
    // Call once the writer is done with fd (a FILE* may have its own copy).
    ~Target()
    {
        close(fd);
        if (drain_.joinable()) {
            drain_.join();
            close(peer_);
        }
    }
    int fd;

private:
    int peer_ = -1;
    std::thread drain_;
};

void finish(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiecesPerIteration * state.range(0));
}

template <Sink S>
void BM_Writebuf(benchmark::State& state)
{
    const std::string piece(static_cast<size_t>(state.range(0)), 'x');
    Target t(S);
    xp_writebuf_t wb;
    xp_init_writebuf(&wb, t.fd, kBufSize);
    for (auto _ : state) {
        for (int i = 0; i < kPiecesPerIteration; i++)
            if (xpwb_write(&wb, piece.data(), static_cast<int>(piece.size())) < 0)
                std::abort();
    }
    xp_close_writebuf(&wb);
    finish(state);
}

template <Sink S>
void BM_Fwrite(benchmark::State& state)
{
    const std::string piece(static_cast<size_t>(state.range(0)), 'x');
    Target t(S);
    FILE* f = fdopen(dup(t.fd), "w");
    static char buf[kBufSize];
    setvbuf(f, buf, _IOFBF, sizeof buf);
    for (auto _ : state) {
        for (int i = 0; i < kPiecesPerIteration; i++)
            if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size())
                std::abort();
    }
    std::fclose(f);
    finish(state);
}

#define WRITE_BENCH(fn)                                                                  \
    BENCHMARK_TEMPLATE(fn, kDevNull)->Name(#fn "/devnull")->Arg(16)->Arg(80)->Arg(1000); \
    BENCHMARK_TEMPLATE(fn, kSocketpair)->Name(#fn "/socketpair")->Arg(16)->Arg(80)->Arg(1000)

WRITE_BENCH(BM_Writebuf);
WRITE_BENCH(BM_Fwrite);

}  // namespace

BENCHMARK_MAIN();
