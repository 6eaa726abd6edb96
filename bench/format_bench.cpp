// The formatting engine against the C library: xp_format into a fixed area
// versus snprintf into a stack array, and xp_sprintf versus a heap string
// built with asprintf, on the same formats and arguments.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"
#include "base/util.h"

namespace {

const std::string kString64(64, 's');

// An owner with one fixed area that never grows.
struct FixedArea {
    xp_format_buffer_t buffer;
    char area[256];

    FixedArea()
    {
        buffer.newbuf = [](xp_format_buffer_t*) { return xp_false; };
        reset();
    }
    void reset()
    {
        buffer.buf = area;
        buffer.end = area + sizeof area;
    }
};

// Each format is run by four benchmarks with the same arguments; the macro
// spells the call once.
#define XP_FORMAT_BENCH(name, ...)                                  \
    void BM_xp_format_##name(benchmark::State& state)               \
    {                                                               \
        FixedArea out;                                              \
        for (auto _ : state) {                                      \
            out.reset();                                            \
            benchmark::DoNotOptimize(xp_format(&out.buffer, __VA_ARGS__)); \
            benchmark::ClobberMemory();                             \
        }                                                           \
    }                                                               \
    BENCHMARK(BM_xp_format_##name);                                 \
    void BM_snprintf_##name(benchmark::State& state)                \
    {                                                               \
        char area[256];                                             \
        for (auto _ : state) {                                      \
            benchmark::DoNotOptimize(std::snprintf(area, sizeof area, __VA_ARGS__)); \
            benchmark::ClobberMemory();                             \
        }                                                           \
    }                                                               \
    BENCHMARK(BM_snprintf_##name);                                  \
    void BM_xp_sprintf_##name(benchmark::State& state)              \
    {                                                               \
        for (auto _ : state) {                                      \
            char* s = xp_sprintf(__VA_ARGS__);                      \
            benchmark::DoNotOptimize(s);                            \
            std::free(s);                                           \
        }                                                           \
    }                                                               \
    BENCHMARK(BM_xp_sprintf_##name);                                \
    void BM_asprintf_##name(benchmark::State& state)                \
    {                                                               \
        for (auto _ : state) {                                      \
            char* s = nullptr;                                      \
            if (asprintf(&s, __VA_ARGS__) < 0)                      \
                state.SkipWithError("asprintf failed");             \
            benchmark::DoNotOptimize(s);                            \
            std::free(s);                                           \
        }                                                           \
    }                                                               \
    BENCHMARK(BM_asprintf_##name);

// Arguments that vary a little from call to call would only measure the
// counter; fixed values typical of each case are used instead.
XP_FORMAT_BENCH(int, "%d", -1234567)
XP_FORMAT_BENCH(hex, "%x", 0xdeadbeefu)
XP_FORMAT_BENCH(string64, "%s", kString64.c_str())
XP_FORMAT_BENCH(logline, "%s:%d [%08x] %-10s %'u", "server.cpp", 1234, 0xbeefu, "accept", 1234567u)

}  // namespace

BENCHMARK_MAIN();
