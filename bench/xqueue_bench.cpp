// Blocking queue against the usual standard-library one: std::mutex, two
// std::condition_variable and a bounded std::deque. Each benchmark runs 1, 2
// or 4 producer/consumer pairs (2, 4, 8 threads) over a queue of 16 or 1024
// slots; even threads put one item per iteration, odd threads take one.
// Compare the pairs from the same run:
//   BM_Xqueue/<size>/threads:<n>  against  BM_StdQueue/<size>/threads:<n>
// BM_XqueueBatch is for orientation: its consumers take up to 16 items per
// locking with the batch calls.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "app/xqueue.h"

namespace {

class StdQueue {
public:
    explicit StdQueue(size_t capacity) : capacity_(capacity) {}
    void put(void* v)
    {
        std::unique_lock<std::mutex> lock(m_);
        not_full_.wait(lock, [this] { return items_.size() < capacity_; });
        items_.push_back(v);
        lock.unlock();
        not_empty_.notify_one();
    }
    void* get()
    {
        std::unique_lock<std::mutex> lock(m_);
        not_empty_.wait(lock, [this] { return !items_.empty(); });
        void* v = items_.front();
        items_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        return v;
    }

private:
    std::mutex m_;
    std::condition_variable not_empty_, not_full_;
    std::deque<void*> items_;
    size_t capacity_;
};

xp_xcirqueue_t* xq;
StdQueue* sq;

void BM_Xqueue(benchmark::State& state)
{
    if (state.thread_index() == 0) xq = xp_create_xcirqueue(static_cast<int>(state.range(0)));
    const bool producer = state.thread_index() % 2 == 0;
    for (auto _ : state) {
        if (producer) {
            xpxcq_put(xq, reinterpret_cast<void*>(uintptr_t{1}), -1);
        } else {
            void* v;
            xpxcq_get(xq, &v, -1);
            benchmark::DoNotOptimize(v);
        }
    }
    if (!producer) state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) xp_destroy_xcirqueue(xq);
}

void BM_XqueueBatch(benchmark::State& state)
{
    if (state.thread_index() == 0) xq = xp_create_xcirqueue(static_cast<int>(state.range(0)));
    const bool producer = state.thread_index() % 2 == 0;
    // A consumer takes exactly one item per iteration, so it never takes
    // more in a batch than it has iterations left.
    int64_t left = state.max_iterations;
    int buffered = 0;
    for (auto _ : state) {
        if (producer) {
            xpxcq_put(xq, reinterpret_cast<void*>(uintptr_t{1}), -1);
            continue;
        }
        if (buffered == 0) {
            void* v;
            void* ctx = nullptr;
            if (xpxcq_get_first(xq, &v, -1, &ctx) == XP_QR_SUCCESS) {
                buffered = 1;
                while (buffered < 16 && buffered < left && xpxcq_get_next(xq, &v, &ctx) == XP_QR_SUCCESS) buffered++;
            }
            xpxcq_get_end(xq, &ctx);
            benchmark::DoNotOptimize(v);
        }
        buffered--;
        left--;
    }
    if (!producer) state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) xp_destroy_xcirqueue(xq);
}

void BM_StdQueue(benchmark::State& state)
{
    if (state.thread_index() == 0) sq = new StdQueue(static_cast<size_t>(state.range(0)));
    const bool producer = state.thread_index() % 2 == 0;
    for (auto _ : state) {
        if (producer) {
            sq->put(reinterpret_cast<void*>(uintptr_t{1}));
        } else {
            benchmark::DoNotOptimize(sq->get());
        }
    }
    if (!producer) state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) delete sq;
}

BENCHMARK(BM_Xqueue)->Arg(16)->Arg(1024)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_XqueueBatch)->Arg(16)->Arg(1024)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdQueue)->Arg(16)->Arg(1024)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
