// Blocking circular queue: every operation's result in every state, time-outs
// with the time of day moved, the batch, shutdown, and producers and
// consumers on real threads (numbered items delivered once and in order,
// draining after a shutdown, timed consumers racing a producer).
#include "app/xqueue.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <barrier>
#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "support/time_of_day.h"
#include "support/watchdog.h"

// A wake-up and a deadline can meet: POSIX lets a timed wait that a signal
// woke report the time-out, and the signal is then spent. glibc hardly ever
// shows it, so this binary can force it. While timeout_steals names a
// condition variable, every signalled timed wait on it waits out its
// deadline (on CLOCK_MONOTONIC, the clock of the queue's conditions) and
// reports ETIMEDOUT. The library's calls bind to this definition ahead of
// the C library's.
static std::atomic<pthread_cond_t*> timeout_steals{nullptr};

// The Windows DLL carries its threads library inside, where no program can
// put a definition in front of it: there the forced form is skipped.
#if defined(_WIN32)
constexpr bool kCanStealWakeups = false;
#else
constexpr bool kCanStealWakeups = true;

extern "C" int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* abstime)
{
    using fn_t = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
    static const fn_t next = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "pthread_cond_timedwait"));
    int rc = next(cond, mutex, abstime);
    if (rc == 0 && cond == timeout_steals.load()) {
        pthread_mutex_unlock(mutex);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, abstime, nullptr) == EINTR) {
        }
        pthread_mutex_lock(mutex);
        return ETIMEDOUT;
    }
    return rc;
}
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void* item(uintptr_t v) { return reinterpret_cast<void*>(v); }
uintptr_t value(void* p) { return reinterpret_cast<uintptr_t>(p); }

// Long enough that a call which should block has surely blocked.
constexpr auto kGrace = 100ms;

// Runs fn on its own thread and tells whether it has returned yet.
class Pending {
public:
    template <class Fn>
    explicit Pending(Fn fn)
        : thread_([this, fn] {
              result_ = fn();
              done_ = true;
          })
    {
    }
    ~Pending()
    {
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_; }
    xpxcq_result join()
    {
        thread_.join();
        return result_;
    }

private:
    std::atomic<bool> done_{false};
    xpxcq_result result_ = XP_QR_FAIL;
    std::thread thread_;
};

enum class Op { get, get_first, put };
constexpr xpxcq_result S = XP_QR_SUCCESS, F = XP_QR_FAIL, T = XP_QR_TIMEOUT, D = XP_QR_SHUTDOWN;
// Not a result: the call blocks until a shutdown releases it.
constexpr int kBlocks = -1;

// One call on a queue of two slots in a given state: its result, and that
// it leaves the queue unlocked and the items where they belong.
TEST(XqueueResults, EveryOperationInEveryState)
{
    xptest::Watchdog watchdog;
    struct Case {
        Op op;
        bool shut;
        bool full;  // else empty
        int timeout;
        int want;  // an xpxcq_result or kBlocks
    } cases[] = {
        {Op::get, false, false, 0, F},          {Op::get, false, false, 50, T},
        {Op::get, false, false, -1, kBlocks},   {Op::get, false, true, 0, S},
        {Op::get, false, true, 50, S},          {Op::get, false, true, -1, S},
        {Op::get, true, false, 0, D},           {Op::get, true, false, 50, D},
        {Op::get, true, false, -1, D},          {Op::get, true, true, 0, S},
        {Op::get, true, true, 50, S},           {Op::get, true, true, -1, S},
        // Without waiting, a batch reports only whether it got an item.
        {Op::get_first, false, false, 0, F},    {Op::get_first, false, false, 50, T},
        {Op::get_first, false, false, -1, kBlocks}, {Op::get_first, false, true, 0, S},
        {Op::get_first, false, true, 50, S},    {Op::get_first, false, true, -1, S},
        {Op::get_first, true, false, 0, F},     {Op::get_first, true, false, 50, D},
        {Op::get_first, true, false, -1, D},    {Op::get_first, true, true, 0, S},
        {Op::get_first, true, true, 50, S},     {Op::get_first, true, true, -1, S},
        {Op::put, false, false, 0, S},          {Op::put, false, false, 50, S},
        {Op::put, false, false, -1, S},         {Op::put, false, true, 0, F},
        {Op::put, false, true, 50, T},          {Op::put, false, true, -1, kBlocks},
        {Op::put, true, false, 0, D},           {Op::put, true, false, 50, D},
        {Op::put, true, false, -1, D},          {Op::put, true, true, 0, D},
        {Op::put, true, true, 50, D},           {Op::put, true, true, -1, D},
        // The longest time-out is a deadline far ahead, not one wrapped
        // into the past.
        {Op::get, false, false, INT_MAX, kBlocks}, {Op::get_first, false, false, INT_MAX, kBlocks},
        {Op::put, false, true, INT_MAX, kBlocks},
    };
    const char* names[] = {"get", "get_first", "put"};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << names[static_cast<int>(c.op)] << (c.shut ? " shut" : " open")
                                        << (c.full ? " full" : " empty") << " t=" << c.timeout);
        xp_xcirqueue_t q;
        xp_init_xcirqueue(&q, 2);
        if (c.full) {
            ASSERT_EQ(xpxcq_put(&q, item(1), 0), S);
            ASSERT_EQ(xpxcq_put(&q, item(2), 0), S);
        }
        if (c.shut) xpxcq_shutdown(&q);

        void* got = item(99);
        void* ctx = item(7);
        auto call = [&] {
            switch (c.op) {
            case Op::get: return xpxcq_get(&q, &got, c.timeout);
            case Op::get_first: {
                xpxcq_result r = xpxcq_get_first(&q, &got, c.timeout, &ctx);
                xpxcq_get_end(&q, &ctx);
                return r;
            }
            case Op::put: break;
            }
            return xpxcq_put(&q, item(3), c.timeout);
        };
        auto start = Clock::now();
        Pending pending(call);
        xpxcq_result r;
        if (c.want == kBlocks) {
            std::this_thread::sleep_for(kGrace);
            EXPECT_FALSE(pending.done());
            xpxcq_shutdown(&q);
            r = pending.join();
            EXPECT_EQ(r, D);
        } else {
            r = pending.join();
            EXPECT_EQ(static_cast<int>(r), c.want);
        }
        if (c.want == T) {
            EXPECT_GE(Clock::now() - start, 49ms);
        }

        int want_count = c.full ? 2 : 0;
        if (c.op != Op::put && r == S) {
            EXPECT_EQ(got, item(1));  // the oldest
            want_count--;
        }
        if (c.op == Op::put && r == S) want_count++;
        if (c.op == Op::get_first) {
            EXPECT_EQ(ctx, item(r == S ? 1 : 0));
        }
        // The call left the queue unlocked.
        ASSERT_EQ(pthread_mutex_trylock(&q.mutex), 0);
        EXPECT_EQ(xpcq_count(&q.Q), want_count);
        pthread_mutex_unlock(&q.mutex);
        xp_close_xcirqueue(&q);
    }
}

// Left out of the Windows build, where the clock cannot be moved: the test
// would only skip itself, and a skip on Windows starts a thread of
// GoogleTest's own, which under the emulator the Windows programs run on
// here can crash the threaded tests beside it (tests/windows/CMakeLists.txt).
#if !defined(_WIN32)
// A timed call whose time of day is set back or forward an hour while it
// waits still waits out its own time-out, no longer: the time of day is
// moved as the library reads it, and the wait is measured by the system.
TEST(XqueueClock, TimeOfDaySetBackOrForwardNeitherStretchesNorCutsAWait)
{
    if (!xptest::kCanMoveTimeOfDay)
        GTEST_SKIP() << "the library's clock cannot be moved in this build";
    xptest::Watchdog watchdog;
    constexpr int kTimeout = 300;
    // Far beyond kTimeout on a loaded machine, far below the hour a wait
    // by the moved clock would take.
    constexpr auto kBound = 30s;
    struct Case {
        Op op;
        std::chrono::hours offset;  // read ahead: as if set back after the reading
    } cases[] = {
        {Op::get, 1h}, {Op::get, -1h}, {Op::get_first, 1h}, {Op::get_first, -1h}, {Op::put, 1h}, {Op::put, -1h},
    };
    const char* names[] = {"get", "get_first", "put"};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << names[static_cast<int>(c.op)] << ", time of day "
                                        << (c.offset.count() > 0 ? "set back" : "set forward") << " an hour");
        xp_xcirqueue_t q;
        xp_init_xcirqueue(&q, 1);
        if (c.op == Op::put) {
            ASSERT_EQ(xpxcq_put(&q, item(1), 0), S);
        }
        xpxcq_result r;
        Clock::duration took;
        {
            xptest::TimeOfDayShift shift(c.offset);
            auto call = std::async(std::launch::async, [&] {
                void* got = nullptr;
                void* ctx = nullptr;
                const auto start = Clock::now();
                xpxcq_result res;
                switch (c.op) {
                case Op::get: res = xpxcq_get(&q, &got, kTimeout); break;
                case Op::get_first:
                    res = xpxcq_get_first(&q, &got, kTimeout, &ctx);
                    xpxcq_get_end(&q, &ctx);
                    break;
                case Op::put: res = xpxcq_put(&q, item(2), kTimeout); break;
                }
                return std::make_pair(res, Clock::now() - start);
            });
            if (call.wait_for(kBound) != std::future_status::ready) {
                ADD_FAILURE() << "still waiting after " << kBound.count() << " s";
                xpxcq_shutdown(&q);  // releases it
            }
            std::tie(r, took) = call.get();
        }
        EXPECT_EQ(r, T);
        EXPECT_GE(took, std::chrono::milliseconds(kTimeout - 1));
        EXPECT_EQ(xpcq_count(&q.Q), c.op == Op::put ? 1 : 0);
        xp_close_xcirqueue(&q);
    }
}
#endif

TEST(XqueueShutdown, DrainsInOrderThenReportsAndRefusesPuts)
{
    xptest::Watchdog watchdog;  // a wrong result below would be a wait without end
    xp_xcirqueue_t q;
    xp_init_xcirqueue(&q, 4);
    ASSERT_EQ(xpxcq_put(&q, item(1), 0), S);
    ASSERT_EQ(xpxcq_put(&q, item(2), 0), S);
    xpxcq_shutdown(&q);
    EXPECT_EQ(xpxcq_put(&q, item(3), 0), D);  // slots are free, still refused
    void* got = nullptr;
    EXPECT_EQ(xpxcq_get(&q, &got, -1), S);
    EXPECT_EQ(got, item(1));
    EXPECT_EQ(xpxcq_get(&q, &got, 0), S);
    EXPECT_EQ(got, item(2));
    EXPECT_EQ(xpxcq_get(&q, &got, -1), D);
    xpxcq_shutdown(&q);  // a second shutdown changes nothing
    EXPECT_EQ(xpxcq_get(&q, &got, 50), D);
    xp_close_xcirqueue(&q);
}

TEST(XqueueShutdown, WakesEveryWaiter)
{
    xptest::Watchdog watchdog;
    xp_xcirqueue_t empty, full;
    xp_init_xcirqueue(&empty, 1);
    xp_init_xcirqueue(&full, 1);
    ASSERT_EQ(xpxcq_put(&full, item(1), 0), S);
    std::vector<std::unique_ptr<Pending>> waiters;
    for (int i = 0; i < 3; i++) {
        waiters.push_back(std::make_unique<Pending>([&] {
            void* got;
            return xpxcq_get(&empty, &got, -1);
        }));
        waiters.push_back(std::make_unique<Pending>([&] {
            void* ctx;
            void* got;
            xpxcq_result r = xpxcq_get_first(&empty, &got, 60000, &ctx);
            xpxcq_get_end(&empty, &ctx);
            return r;
        }));
        waiters.push_back(std::make_unique<Pending>([&] { return xpxcq_put(&full, item(2), -1); }));
        waiters.push_back(std::make_unique<Pending>([&] { return xpxcq_put(&full, item(2), 60000); }));
    }
    std::this_thread::sleep_for(kGrace);
    for (auto& w : waiters) EXPECT_FALSE(w->done());
    xpxcq_shutdown(&empty);
    xpxcq_shutdown(&full);
    for (auto& w : waiters) EXPECT_EQ(w->join(), D);
    xp_close_xcirqueue(&empty);
    xp_close_xcirqueue(&full);
}

TEST(XqueueBatch, TakesSeveralUnderOneLockingAndWakesEveryFreedSlot)
{
    xptest::Watchdog watchdog;
    xp_xcirqueue_t q;
    xp_init_xcirqueue(&q, 3);
    for (uintptr_t v = 1; v <= 3; v++) ASSERT_EQ(xpxcq_put(&q, item(v), 0), S);
    // Three producers wait for a slot.
    std::vector<std::unique_ptr<Pending>> producers;
    for (uintptr_t v = 4; v <= 6; v++)
        producers.push_back(std::make_unique<Pending>([&q, v] { return xpxcq_put(&q, item(v), -1); }));
    std::this_thread::sleep_for(kGrace);

    void* ctx = nullptr;
    void* got = nullptr;
    ASSERT_EQ(xpxcq_get_first(&q, &got, 0, &ctx), S);
    EXPECT_EQ(got, item(1));
    EXPECT_EQ(ctx, item(1));
    // While the batch holds the queue, nobody else gets in.
    void* taken = nullptr;
    Pending outsider([&q, &taken] { return xpxcq_get(&q, &taken, 0); });
    std::vector<xpxcq_result> next;
    for (int i = 0; i < 3; i++) next.push_back(xpxcq_get_next(&q, &got, &ctx));
    EXPECT_EQ(next, (std::vector<xpxcq_result>{S, S, F}));
    EXPECT_EQ(got, item(3));
    EXPECT_EQ(ctx, item(3));
    std::this_thread::sleep_for(kGrace);
    EXPECT_FALSE(outsider.done());
    for (auto& p : producers) EXPECT_FALSE(p->done());

    // Three slots freed: all three producers proceed, not just one.
    xpxcq_get_end(&q, &ctx);
    EXPECT_EQ(ctx, item(3));
    for (auto& p : producers) EXPECT_EQ(p->join(), S);
    // The outsider may come before the producers or after them.
    xpxcq_result r = outsider.join();
    if (r == S) {
        EXPECT_GE(value(taken), 4u);
    } else {
        EXPECT_EQ(r, F);
    }
    EXPECT_EQ(xpcq_count(&q.Q), r == S ? 2 : 3);

    // A failed first call holds nothing; the end after it does nothing.
    xp_xcirqueue_t empty;
    xp_init_xcirqueue(&empty, 1);
    ctx = item(5);
    EXPECT_EQ(xpxcq_get_first(&empty, &got, 0, &ctx), F);
    EXPECT_EQ(ctx, nullptr);
    xpxcq_get_end(&empty, &ctx);
    ASSERT_EQ(pthread_mutex_trylock(&empty.mutex), 0);
    pthread_mutex_unlock(&empty.mutex);
    xp_close_xcirqueue(&empty);
    xp_close_xcirqueue(&q);
}

// Producers put numbered items (producer in the high bits, sequence number
// in the low ones) in the ways the queue allows; consumers take them in the
// ways it allows; every consumer records what it got, in order.
constexpr int kSeqBits = 24;
uintptr_t numbered(int producer, int seq) { return (static_cast<uintptr_t>(producer + 1) << kSeqBits) | seq; }

struct Scenario {
    int producers = 3;
    int consumers = 4;
    int items = 4000;  // per producer
    int size = 4;
    // Shut down once this many items are stored in all (0: after the
    // producers have put all theirs).
    int shutdown_after = 0;
};

struct Outcome {
    std::vector<int> stored;                      // per producer: items put successfully
    std::vector<std::vector<uintptr_t>> received; // per consumer, in order
};

Outcome run_queue(const Scenario& run)
{
    xp_xcirqueue_t q;
    xp_init_xcirqueue(&q, run.size);
    Outcome out;
    out.stored.assign(run.producers, 0);
    out.received.resize(run.consumers);
    std::atomic<int> total_stored{0};

    std::vector<std::thread> producers, consumers;
    for (int p = 0; p < run.producers; p++) {
        producers.emplace_back([&, p] {
            for (int seq = 0; seq < run.items; seq++) {
                xpxcq_result r;
                do {
                    switch ((p + seq) % 3) {
                    case 0: r = xpxcq_put(&q, item(numbered(p, seq)), -1); break;
                    case 1: r = xpxcq_put(&q, item(numbered(p, seq)), 2); break;
                    default:
                        r = xpxcq_put(&q, item(numbered(p, seq)), 0);
                        if (r == F) std::this_thread::yield();
                    }
                } while (r == T || r == F);
                if (r == D) return;
                out.stored[p]++;
                total_stored++;
            }
        });
    }
    for (int c = 0; c < run.consumers; c++) {
        consumers.emplace_back([&, c] {
            auto& got = out.received[c];
            for (;;) {
                void* v = nullptr;
                xpxcq_result r;
                switch (c % 4) {
                case 0: r = xpxcq_get(&q, &v, -1); break;
                case 1: r = xpxcq_get(&q, &v, 2); break;
                case 2:
                    r = xpxcq_get(&q, &v, 0);
                    if (r == F) std::this_thread::yield();
                    break;
                default: {
                    void* ctx = nullptr;
                    r = xpxcq_get_first(&q, &v, c % 8 == 3 ? -1 : 2, &ctx);
                    if (r == S) {
                        got.push_back(value(v));
                        for (int k = 0; k < 5 && xpxcq_get_next(&q, &v, &ctx) == S; k++) got.push_back(value(v));
                    }
                    xpxcq_get_end(&q, &ctx);
                    if (r == S) continue;
                }
                }
                if (r == D) return;
                if (r == S) got.push_back(value(v));
            }
        });
    }
    if (run.shutdown_after) {
        while (total_stored < run.shutdown_after) std::this_thread::yield();
        xpxcq_shutdown(&q);
    }
    for (auto& t : producers) t.join();
    xpxcq_shutdown(&q);
    for (auto& t : consumers) t.join();
    EXPECT_EQ(xpcq_count(&q.Q), 0);  // drained
    xp_close_xcirqueue(&q);
    return out;
}

// Every stored item delivered exactly once, and each consumer saw each
// producer's items in the order they were put.
void expect_each_once_in_order(const Scenario& run, const Outcome& out)
{
    std::map<uintptr_t, int> seen;
    for (size_t c = 0; c < out.received.size(); c++) {
        std::vector<long> last(run.producers, -1);
        for (uintptr_t v : out.received[c]) {
            seen[v]++;
            int p = static_cast<int>(v >> kSeqBits) - 1;
            long seq = static_cast<long>(v & ((uintptr_t{1} << kSeqBits) - 1));
            ASSERT_TRUE(p >= 0 && p < run.producers) << std::hex << v;
            EXPECT_GT(seq, last[p]) << "consumer " << c << " producer " << p << ": out of order";
            last[p] = seq;
        }
    }
    size_t stored = 0;
    for (int p = 0; p < run.producers; p++) {
        stored += static_cast<size_t>(out.stored[p]);
        for (int seq = 0; seq < out.stored[p]; seq++)
            EXPECT_EQ(seen[numbered(p, seq)], 1) << "producer " << p << " item " << seq;
    }
    EXPECT_EQ(seen.size(), stored);
}

TEST(XqueueThreads, NumberedItemsArriveOnceAndInOrderPerProducer)
{
    xptest::Watchdog watchdog;
    for (int size : {1, 4, 64}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        Scenario run;
        run.size = size;
        Outcome out = run_queue(run);
        for (int p = 0; p < run.producers; p++) EXPECT_EQ(out.stored[p], run.items);
        expect_each_once_in_order(run, out);
    }
}

TEST(XqueueThreads, ShutdownMidRunStopsProducersAndConsumersDrain)
{
    xptest::Watchdog watchdog;
    Scenario run;
    // Far more items than can pass before the shutdown: every producer is
    // still putting when it comes.
    run.items = 1 << 22;
    run.shutdown_after = 6000;
    Outcome out = run_queue(run);
    int stored = 0;
    for (int n : out.stored) stored += n;
    EXPECT_GE(stored, run.shutdown_after);
    EXPECT_LT(stored, run.producers * run.items);
    expect_each_once_in_order(run, out);
}

int queued(xp_xcirqueue_t* q)
{
    pthread_mutex_lock(&q->mutex);
    int n = xpcq_count(&q->Q);
    pthread_mutex_unlock(&q->mutex);
    return n;
}

// Rounds of a race between timed waiters and one thread that moves an item:
// in each round every timed thread makes one call with a 1 ms time-out, and
// act() runs here about when their deadlines pass; then settled() must come
// true within 5 s. Returns the first round where it did not, else 0.
template <class TimedCall, class Act, class Settled>
int race_rounds(TimedCall timed_call, Act act, Settled settled)
{
    constexpr int kTimed = 3;
    constexpr int kRounds = 300;
    // The last round played; a timed thread that passes a later round's
    // barrier leaves. (A plain stop flag would let a thread still waking
    // from the last round's barrier leave before the final one.)
    std::atomic<int> last_round{INT_MAX};
    std::barrier round(kTimed + 1);
    std::vector<std::thread> timed;
    for (int i = 0; i < kTimed; i++) {
        timed.emplace_back([&] {
            for (int r = 1;; r++) {
                round.arrive_and_wait();
                if (r > last_round) return;
                timed_call();
            }
        });
    }
    std::mt19937 rng(7);
    int stranded = 0;
    int r = 1;
    for (; r <= kRounds && !stranded; r++) {
        round.arrive_and_wait();
        std::this_thread::sleep_for(std::chrono::microseconds(700 + rng() % 600));
        act(r);
        auto deadline = Clock::now() + 5s;
        while (!settled(r) && Clock::now() < deadline) std::this_thread::sleep_for(100us);
        if (!settled(r)) stranded = r;
    }
    last_round = r - 1;
    round.arrive_and_wait();
    for (auto& t : timed) t.join();
    return stranded;
}

// The one signal of a put or a get may reach a timed waiter just as its
// deadline passes. That waiter must still use the item or the slot, or it
// stays unused while the untimed thread beside it sleeps. Run as the
// platform comes, and with every signal that reaches a timed waiter spent
// on a time-out.
class XqueueRace : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Signals, XqueueRace, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SpentOnTimeouts" : "AsDelivered"; });

// 1 ms consumers and an untimed one; a producer puts one item per round.
TEST_P(XqueueRace, TimedConsumersRacingAProducerStrandNoItem)
{
    if (GetParam() && !kCanStealWakeups)
        GTEST_SKIP() << "the timed wait cannot be replaced in this build";
    xptest::Watchdog watchdog;
    xp_xcirqueue_t q;
    xp_init_xcirqueue(&q, 1);
    std::atomic<int> taken{0};
    if (GetParam()) timeout_steals = &q.cond.data;
    // The untimed consumer works a little on each item, so the timed ones
    // often wait longer than it does and are first in line for a signal.
    std::thread untimed([&] {
        void* v;
        while (xpxcq_get(&q, &v, -1) == S) {
            taken++;
            std::this_thread::sleep_for(300us);
        }
    });
    int stranded = race_rounds(
        [&] {
            void* v;
            if (xpxcq_get(&q, &v, 1) == S) taken++;
        },
        [&](int r) { ASSERT_EQ(xpxcq_put(&q, item(r), -1), S); }, [&](int r) { return taken >= r; });
    EXPECT_EQ(stranded, 0) << "item " << stranded << " stayed queued";
    timeout_steals = nullptr;
    xpxcq_shutdown(&q);
    untimed.join();
    xp_close_xcirqueue(&q);
}

// 1 ms producers and an untimed one wait for the slot of a full queue; a
// consumer frees it once per round.
TEST_P(XqueueRace, TimedProducersRacingAConsumerStrandNoSlot)
{
    if (GetParam() && !kCanStealWakeups)
        GTEST_SKIP() << "the timed wait cannot be replaced in this build";
    xptest::Watchdog watchdog;
    xp_xcirqueue_t q;
    xp_init_xcirqueue(&q, 1);
    ASSERT_EQ(xpxcq_put(&q, item(1), 0), S);
    if (GetParam()) timeout_steals = &q.cond.slot;
    std::thread untimed([&] {
        while (xpxcq_put(&q, item(2), -1) == S) std::this_thread::sleep_for(300us);
    });
    int stranded = race_rounds([&] { xpxcq_put(&q, item(3), 1); },
                               [&](int) {
                                   void* v;
                                   ASSERT_EQ(xpxcq_get(&q, &v, -1), S);
                               },
                               [&](int) { return queued(&q) == 1; });
    EXPECT_EQ(stranded, 0) << "the slot freed in round " << stranded << " stayed free";
    timeout_steals = nullptr;
    xpxcq_shutdown(&q);
    untimed.join();
    xp_close_xcirqueue(&q);
}

}  // namespace
