// The striped reader/writer lock under real threads. Scenarios wait on the
// lock's own counters (read under its mutex) to know that a thread has
// reached its wait, never on sleeps, so each step is decided before the next
// one starts.
#include "io/rwlock.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

struct Counts {
    int readers, writing, writers_waiting, readers_waiting;
};

// Counts is one snapshot of a single slot's four counters: holding readers, writer flag, waiting
// writers and waiting readers.
Counts counts(xp_rwlock_t* l, int slot)
{
    // The counters are read under the lock's own mutex, so the four values come from one moment
    // and are ordered with the lock's own updates to them.
    pthread_mutex_lock(&l->mutex);
    Counts c{l->pReaders[slot], l->pWriting[slot], l->pWritingWaiters[slot], l->pReadingWaiters[slot]};
    pthread_mutex_unlock(&l->mutex);
    return c;
}

// Re-reads the slot's counters and yields until the predicate holds; it has no time limit of its
// own.
template <class Pred>
void wait_for(xp_rwlock_t* l, int slot, Pred pred)
{
    while (!pred(counts(l, slot))) std::this_thread::yield();
}

struct Lock {
    xp_rwlock_t l;
    // Lock wraps the init/close pair, so every scenario closes its lock on every exit path,
    // including a failed ASSERT.
    Lock(int slots, XP_RWLK_TYPE kind) { xp_init_rwlock(&l, slots, kind); }
    ~Lock() { xp_close_rwlock(&l); }
    // operator& is overloaded to return the inner xp_rwlock_t*, so tests write &lk wherever the C
    // API wants the lock.
    xp_rwlock_t* operator&() { return &l; }
};

// The order in which holders got their slot.
struct Order {
    std::mutex mu;
    std::vector<std::string> names;
    // add is called from the Holder threads, so pushes are serialized by mu.
    void add(const std::string& n)
    {
        std::lock_guard<std::mutex> g(mu);
        names.push_back(n);
    }
    // Returns a copy taken under mu, so the caller reads it while holders may still be adding.
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> g(mu);
        return names;
    }
};

enum Mode { kRead, kWrite };

// A thread that locks one slot, notes that it got in, and unlocks when told
// (or at once, with hold == false).
class Holder {
public:
    // go_ is declared before released_, so it already exists when the initializer takes its
    // future; the lambda copies l, slot, mode, name and order, so the thread never reads the
    // caller's arguments.
    Holder(xp_rwlock_t* l, int slot, Mode mode, std::string name, Order* order = nullptr, bool hold = true)
        : released_(go_.get_future())
    {
        // With hold false the promise is set before the thread starts, so the thread unlocks as
        // soon as it has locked.
        if (!hold) release();
        thread_ = std::thread([=, this] {
            mode == kRead ? xprwl_read_lock(l, slot) : xprwl_write_lock(l, slot);
            if (order) order->add(name);
            // entered_ is set after the name is added, so once wait_entered returns, that name is
            // already in Order.
            entered_ = true;
            released_.wait();
            mode == kRead ? xprwl_read_unlock(l, slot) : xprwl_write_unlock(l, slot);
            // done_ is set only after the unlock, so after wait_done the slot's counters no longer
            // include this holder.
            done_ = true;
        });
    }
    ~Holder()
    {
        // The destructor releases, then joins; a thread still blocked in the lock call keeps the
        // join waiting until it gets the slot.
        release();
        thread_.join();
    }
    void release()
    {
        // told_ stops a second set_value, which would throw; it is touched only by the owning
        // thread.
        if (!told_) go_.set_value();
        told_ = true;
    }
    bool entered() const { return entered_; }
    bool done() const { return done_; }
    void wait_entered() const
    {
        while (!entered_) std::this_thread::yield();
    }
    void wait_done() const
    {
        while (!done_) std::this_thread::yield();
    }

private:
    std::promise<void> go_;
    std::shared_future<void> released_;
    bool told_ = false;
    std::atomic<bool> entered_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

const XP_RWLK_TYPE kKinds[] = {XP_RWLK_NATURAL, XP_RWLK_WRITER_FIRST, XP_RWLK_FAIR};

// The main thread holds slot 3 for writing and slot 5 for reading; holders on slots 4 and 2 must
// still finish.
TEST(RwLock, SlotsAreIndependent)
{
    xptest::Watchdog dog("independent slots");
    for (XP_RWLK_TYPE kind : kKinds) {
        SCOPED_TRACE(kind);
        xp_rwlock_t* l = xp_create_rwlock(8, kind);
        xprwl_write_lock(l, 3);
        xprwl_read_lock(l, 5);
        {
            // r and w share slot 4 and may run in either order, since each releases at once.
            Holder r(l, 4, kRead, "r", nullptr, false);
            Holder w(l, 4, kWrite, "w", nullptr, false);
            Holder w2(l, 2, kWrite, "w2", nullptr, false);
            r.wait_done();
            w.wait_done();
            w2.wait_done();
        }
        // The holders on other slots left the main thread's holds on slots 3 and 5 untouched.
        EXPECT_EQ(counts(l, 3).writing, 1);
        EXPECT_EQ(counts(l, 5).readers, 1);
        xprwl_write_unlock(l, 3);
        xprwl_read_unlock(l, 5);
        xp_destroy_rwlock(l);
    }
}

// Readers wait only for an active writer: a writer that arrives while two
// readers hold the slot waits for every reader, later readers included.
TEST(RwLock, NaturalLetsReadersPassAWaitingWriter)
{
    xptest::Watchdog dog("natural");
    Lock lk(2, XP_RWLK_NATURAL);
    Order order;
    xprwl_read_lock(&lk, 1);
    xprwl_read_lock(&lk, 1);
    Holder w(&lk, 1, kWrite, "writer", &order);
    // Waiting here makes sure the late reader arrives after the writer is already queued.
    wait_for(&lk, 1, [](Counts c) { return c.writers_waiting == 1; });
    Holder r(&lk, 1, kRead, "late reader", &order);
    // In natural mode the reader gets in past the waiting writer, so three readers hold the slot.
    r.wait_entered();
    Counts c = counts(&lk, 1);
    EXPECT_EQ(c.readers, 3);
    EXPECT_EQ(c.writing, 0);
    xprwl_read_unlock(&lk, 1);
    xprwl_read_unlock(&lk, 1);
    // The two original readers are gone, but the late reader still holds the slot, so the writer
    // keeps waiting.
    EXPECT_FALSE(w.entered());
    EXPECT_EQ(counts(&lk, 1).writers_waiting, 1);
    r.release();
    w.wait_entered();
    w.release();
    w.wait_done();
    EXPECT_EQ(order.get(), (std::vector<std::string>{"late reader", "writer"}));
}

// A reader that comes while a writer waits queues behind it, and a leaving
// writer hands the slot to the next writer before the waiting reader.
TEST(RwLock, WriterFirstServesWritersBeforeReaders)
{
    xptest::Watchdog dog("writer first");
    Lock lk(2, XP_RWLK_WRITER_FIRST);
    Order order;
    xprwl_read_lock(&lk, 0);
    Holder w1(&lk, 0, kWrite, "w1", &order);
    wait_for(&lk, 0, [](Counts c) { return c.writers_waiting == 1; });
    Holder r(&lk, 0, kRead, "reader", &order);
    // The reader queues although only readers hold the slot, because a writer is waiting.
    wait_for(&lk, 0, [](Counts c) { return c.readers_waiting == 1; });
    EXPECT_FALSE(w1.entered());
    xprwl_read_unlock(&lk, 0);
    w1.wait_entered();
    Holder w2(&lk, 0, kWrite, "w2", &order);
    // writers_waiting is 1 again: w1 has left the queue and holds the slot, and w2 is now the only
    // writer waiting.
    wait_for(&lk, 0, [](Counts c) { return c.writers_waiting == 1; });
    // When w1 leaves, both w2 and the reader are waiting; writer-first hands the slot to w2.
    w1.release();
    w2.wait_entered();
    EXPECT_FALSE(r.entered());
    EXPECT_EQ(counts(&lk, 0).readers_waiting, 1);
    w2.release();
    r.wait_entered();
    EXPECT_EQ(order.get(), (std::vector<std::string>{"w1", "w2", "reader"}));
}

// A writer that arrives while a reader holds the slot claims it at once:
// later readers wait, and the writer goes in when the reader inside leaves.
TEST(RwLock, FairWriterStopsNewReadersAtOnce)
{
    xptest::Watchdog dog("fair");
    Lock lk(3, XP_RWLK_FAIR);
    Order order;
    xprwl_read_lock(&lk, 2);
    Holder w(&lk, 2, kWrite, "writer", &order);
    // In fair mode the writer's claim shows as writing == 1 while the reader still holds the slot
    // and the writer has not entered.
    wait_for(&lk, 2, [](Counts c) { return c.writing == 1; });
    EXPECT_FALSE(w.entered());
    EXPECT_EQ(counts(&lk, 2).readers, 1);
    Holder r(&lk, 2, kRead, "late reader", &order);
    wait_for(&lk, 2, [](Counts c) { return c.readers_waiting == 1; });
    xprwl_read_unlock(&lk, 2);
    w.wait_entered();
    EXPECT_FALSE(r.entered());
    w.release();
    r.wait_entered();
    EXPECT_EQ(order.get(), (std::vector<std::string>{"writer", "late reader"}));
}

// All slots share the conditions, so a release must wake the waiters of its
// own slot whichever order the slots are released in, and leave the others
// waiting.
TEST(RwLock, WaitersOnEverySlotAreWokenInAnyReleaseOrder)
{
    xptest::Watchdog dog("wake-ups across slots");
    const std::vector<std::vector<int>> orders = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}};
    for (XP_RWLK_TYPE kind : kKinds) {
        for (const auto& rel : orders) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " first " << rel[0]);
            Lock lk(4, kind);
            // The main thread write-locks all four slots, so every holder created below must wait.
            for (int s = 0; s < 4; s++) xprwl_write_lock(&lk, s);
            std::vector<std::unique_ptr<Holder>> writers, readers;
            for (int s = 0; s < 4; s++) {
                writers.push_back(std::make_unique<Holder>(&lk, s, kWrite, "w", nullptr, false));
                readers.push_back(std::make_unique<Holder>(&lk, s, kRead, "r", nullptr, false));
            }
            for (int s = 0; s < 4; s++)
                wait_for(&lk, s, [](Counts c) { return c.writers_waiting == 1 && c.readers_waiting == 1; });
            std::vector<bool> released(4, false);
            for (int s : rel) {
                xprwl_write_unlock(&lk, s);
                released[s] = true;
                // The released slot's writer and reader both finish, in whichever order the lock
                // serves them.
                writers[s]->wait_done();
                readers[s]->wait_done();
                // Each slot not yet released must still show the main thread's write hold and both
                // of its waiters.
                for (int o = 0; o < 4; o++) {
                    if (released[o]) continue;
                    Counts c = counts(&lk, o);
                    EXPECT_EQ(c.writing, 1);
                    EXPECT_EQ(c.writers_waiting, 1);
                    EXPECT_EQ(c.readers_waiting, 1);
                }
            }
            // Only the first released slot is checked for being fully idle.
            Counts c = counts(&lk, rel[0]);
            EXPECT_EQ(c.readers + c.writing + c.writers_waiting + c.readers_waiting, 0);
        }
    }
}

TEST(RwLock, UnlockOfASlotNotHeldIsLoggedAndChangesNothing)
{
    struct Case {
        const char* name;
        // hold is 0 for a free slot, 1 for a read hold and 2 for a write hold on slot 1.
        int hold;  // 0 nothing, 1 read, 2 write
        Mode unlock;
        const char* message;
    };
    const Case cases[] = {
        {"read unlock, free slot", 0, kRead, "Invalid xprwl_read_lock() call"},
        {"write unlock, free slot", 0, kWrite, "Invalid xprwl_write_unlock() call"},
        {"read unlock, write held", 2, kRead, "Invalid xprwl_read_lock() call"},
        {"write unlock, read held", 1, kWrite, "Invalid xprwl_write_unlock() call"},
    };
    for (XP_RWLK_TYPE kind : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", kind " << kind);
            Lock lk(2, kind);
            if (c.hold == 1) xprwl_read_lock(&lk, 1);
            if (c.hold == 2) xprwl_write_lock(&lk, 1);
            Counts before = counts(&lk, 1);
            // The capture is created after the setup locks, so only the invalid unlock's record
            // can be in it.
            xptest::LogCapture log;
            c.unlock == kRead ? xprwl_read_unlock(&lk, 1) : xprwl_write_unlock(&lk, 1);
            ASSERT_EQ(log.records().size(), 1u);
            const auto& r = log.records()[0];
            EXPECT_EQ(r.category, "|RWLK|");
            EXPECT_EQ(r.file, "io/rwlock");
            EXPECT_GT(r.line, 0);
            EXPECT_EQ(r.message, c.message);
            // The rejected unlock must not change any counter of the slot.
            Counts after = counts(&lk, 1);
            EXPECT_EQ(after.readers, before.readers);
            EXPECT_EQ(after.writing, before.writing);
            EXPECT_EQ(after.writers_waiting, before.writers_waiting);
            EXPECT_EQ(after.readers_waiting, before.readers_waiting);
            if (c.hold == 1) xprwl_read_unlock(&lk, 1);
            if (c.hold == 2) xprwl_write_unlock(&lk, 1);
            // Still one record: the matching real unlock is accepted without logging.
            EXPECT_EQ(log.records().size(), 1u);
        }
    }
}

// The hook runs after the mutex is released, so it may use the lock itself.
xp_rwlock_t* hook_lock;
int hook_calls;
// The hook takes and drops slot 0 for writing; if it ran with the lock's mutex still held, this
// call would block.
void locking_hook(void*, const char*, const char*, int, const char*, ...)
{
    xprwl_write_lock(hook_lock, 0);
    xprwl_write_unlock(hook_lock, 0);
    hook_calls++;
}

TEST(RwLock, LogHookMayUseTheLock)
{
    xptest::Watchdog dog("log hook");
    // The global log procedure and its parameter are saved so that later tests get them back.
    xp_logproc_t saved = xp_logfn;
    void* saved_param = xp_logparam;
    Lock lk(2, XP_RWLK_NATURAL);
    hook_lock = &lk;
    hook_calls = 0;
    xp_set_logproc(locking_hook, nullptr);
    // Each unlock of the free slot 1 logs once, so the hook runs twice.
    xprwl_read_unlock(&lk, 1);
    xprwl_write_unlock(&lk, 1);
    xp_set_logproc(saved, saved_param);
    EXPECT_EQ(hook_calls, 2);
}

// Plain data guarded by the slots: under ThreadSanitizer any access the lock
// fails to order is reported; without it, a torn pair shows as a mismatch.
TEST(RwLock, StressGuardsPlainData)
{
    xptest::Watchdog dog("stress");
    constexpr int kSlots = 8, kThreads = 4, kOps = 20000;
    for (XP_RWLK_TYPE kind : kKinds) {
        SCOPED_TRACE(kind);
        Lock lk(kSlots, kind);
        struct Guarded {
            long a = 0, b = 0;
        };
        std::array<Guarded, kSlots> data{};
        std::atomic<long> writes{0}, torn{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                // Each thread gets its own fixed seed, so the sequence of operations is repeatable
                // from run to run.
                std::mt19937 rng(1234 + t);
                long mine = 0;
                for (int i = 0; i < kOps; i++) {
                    int s = static_cast<int>(rng() % kSlots);
                    // The roll gives about 90% reads, 7% single-slot writes and 3% two-slot
                    // writes.
                    unsigned roll = rng() % 100;
                    if (roll < 90) {
                        xprwl_read_lock(&lk, s);
                        // Writers change a and b together under the write lock, so a reader that
                        // sees them differ overlapped a writer.
                        if (data[s].a != data[s].b) torn++;
                        xprwl_read_unlock(&lk, s);
                    } else if (roll < 97) {
                        xprwl_write_lock(&lk, s);
                        data[s].a++;
                        data[s].b++;
                        xprwl_write_unlock(&lk, s);
                        mine++;
                    } else {
                        // Two slots, taken in ascending order, moved together.
                        int s2 = static_cast<int>(rng() % kSlots);
                        // Drawing the same slot twice skips the step, so there are fewer than kOps
                        // operations.
                        if (s2 == s) continue;
                        // Taking the pair in ascending order keeps two threads that want the same
                        // two slots from each holding one and waiting for the other.
                        int lo = std::min(s, s2), hi = std::max(s, s2);
                        xprwl_write_lock(&lk, lo);
                        xprwl_write_lock(&lk, hi);
                        data[lo].a++;
                        data[hi].a++;
                        data[lo].b++;
                        data[hi].b++;
                        xprwl_write_unlock(&lk, hi);
                        xprwl_write_unlock(&lk, lo);
                        // Each of the two slots had its a incremented once, hence 2.
                        mine += 2;
                    }
                }
                writes += mine;
            });
        }
        for (auto& th : threads) th.join();
        long sum = 0;
        for (const auto& g : data) {
            EXPECT_EQ(g.a, g.b);
            sum += g.a;
        }
        EXPECT_EQ(torn.load(), 0);
        // Each write raises one slot's a by one, so the sum of a over all slots must equal the
        // total writes counted by the threads.
        EXPECT_EQ(sum, writes.load());
        // Once every thread has joined, no slot may show a holder or a waiter.
        for (int s = 0; s < kSlots; s++) {
            Counts c = counts(&lk, s);
            EXPECT_EQ(c.readers + c.writing + c.writers_waiting + c.readers_waiting, 0) << "slot " << s;
        }
    }
}

}  // namespace
