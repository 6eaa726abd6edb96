// Lines per second of the line readers against getline on a FILE* and a
// plain read + memchr loop, over a socketpair and a pipe, for lines of 16,
// 80 and 1000 bytes (newline included). A producer thread keeps the
// descriptor full with the same lines for every reader. Pairs to compare
// (same run, same source and length):
//   BM_Readbuf / BM_Getline / BM_ReadMemchr  (BM_Readbuf2: the copying reader)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "io/readbuf.h"

namespace {

constexpr int kLinesPerIteration = 1000;
constexpr int kMaxLine = 8192;  // the reader size the HTTP client uses

enum Source { kSocketpair, kPipe };

// Writes the same block of lines over and over until the reading end is
// closed.
class Producer {
public:
    Producer(Source src, int line_len)
    {
        int fds[2];
        if (src == kSocketpair ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds))
            std::abort();
        rfd = fds[0];
        wfd_ = fds[1];
        std::string line(static_cast<size_t>(line_len - 1), 'x');
        line += '\n';
        while (block_.size() < 65536)
            block_ += line;
        thread_ = std::thread([this] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            for (;;) {
                for (size_t off = 0; off < block_.size();) {
                    const ssize_t n = write(wfd_, block_.data() + off, block_.size() - off);
                    if (n <= 0)
                        return;
                    off += static_cast<size_t>(n);
                }
            }
        });
    }
    // Call after the reader let go of rfd (it may have dup'ed it).
    ~Producer()
    {
        close(rfd);
        thread_.join();
        close(wfd_);
    }
    int rfd;

private:
    int wfd_;
    std::string block_;
    std::thread thread_;
};

void finish(benchmark::State& state)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLinesPerIteration);
}

template <Source S>
void BM_Readbuf(benchmark::State& state)
{
    Producer p(S, static_cast<int>(state.range(0)));
    xp_readbuf_t rb;
    xp_init_readbuf(&rb, p.rfd, kMaxLine);
    size_t total = 0;
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerIteration; i++) {
            char* last;
            char* line = xprb_read_to_delimiter(&rb, &last, '\n');
            if (!line)
                std::abort();
            total += static_cast<size_t>(last - line);
        }
    }
    benchmark::DoNotOptimize(total);
    xp_close_readbuf(&rb);
    finish(state);
}

template <Source S>
void BM_Readbuf2(benchmark::State& state)
{
    Producer p(S, static_cast<int>(state.range(0)));
    xp_readbuf2_t rb;
    xp_init_readbuf2(&rb, p.rfd, kMaxLine);
    size_t total = 0;
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerIteration; i++) {
            char* last;
            char* line = static_cast<char*>(xprb2_read_to_delimiter(&rb, &last, '\n'));
            if (!line)
                std::abort();
            total += static_cast<size_t>(last - line);
        }
    }
    benchmark::DoNotOptimize(total);
    xp_close_readbuf2(&rb);
    finish(state);
}

template <Source S>
void BM_Getline(benchmark::State& state)
{
    Producer p(S, static_cast<int>(state.range(0)));
    FILE* f = fdopen(dup(p.rfd), "r");
    char* line = nullptr;
    size_t cap = 0;
    size_t total = 0;
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerIteration; i++) {
            const ssize_t n = getline(&line, &cap, f);
            if (n <= 0)
                std::abort();
            total += static_cast<size_t>(n);
        }
    }
    benchmark::DoNotOptimize(total);
    free(line);
    fclose(f);
    finish(state);
}

// What a careful hand-written loop does: read into a buffer, find lines with
// memchr, move the partial line to the front.
template <Source S>
void BM_ReadMemchr(benchmark::State& state)
{
    Producer p(S, static_cast<int>(state.range(0)));
    static char buf[2 * kMaxLine];
    size_t start = 0, end = 0, total = 0;
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerIteration; i++) {
            char* nl;
            while (!(nl = static_cast<char*>(std::memchr(buf + start, '\n', end - start)))) {
                std::memmove(buf, buf + start, end - start);
                end -= start;
                start = 0;
                const ssize_t n = read(p.rfd, buf + end, sizeof buf - end);
                if (n <= 0)
                    std::abort();
                end += static_cast<size_t>(n);
            }
            *nl = '\0';
            total += static_cast<size_t>(nl - (buf + start));
            start = static_cast<size_t>(nl + 1 - buf);
        }
    }
    benchmark::DoNotOptimize(total);
    finish(state);
}

#define LINE_BENCH(fn)                                                        \
    BENCHMARK_TEMPLATE(fn, kSocketpair)->Name(#fn "/socketpair")->Arg(16)->Arg(80)->Arg(1000); \
    BENCHMARK_TEMPLATE(fn, kPipe)->Name(#fn "/pipe")->Arg(16)->Arg(80)->Arg(1000)

LINE_BENCH(BM_Readbuf);
LINE_BENCH(BM_Getline);
LINE_BENCH(BM_ReadMemchr);
LINE_BENCH(BM_Readbuf2);

}  // namespace

BENCHMARK_MAIN();
