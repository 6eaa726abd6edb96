/*
 * Tests the io/uxutil helpers: file locks, descriptor status flags, interlocked and accumulation
 * counters, the reference counter, clocks and calendar readings, the 32-bit random generator,
 * descriptor limits and sleep. Lock tests fork a child through LockHolder, so the lock is held by
 * another process, and use pipes to step that child in order. Counter and reference tests hammer
 * shared objects from several threads via run_threads. The time and random tests compare results
 * with an independent reading: the system clock, localtime_r, or the Lcg48 model. FdLimit saves
 * and restores RLIMIT_NOFILE, and the signal test puts back the old SIGUSR1 action, so later tests
 * see the process as before.
 */
#include "io/uxutil.h"

#include <gtest/gtest.h>

#include "support/watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using xptest::Watchdog;

// A scratch file removed at the end of the test.
class TempFile {
public:
    // mkstemp fills in the XXXXXX part of the buffer in place and opens the file, so path_ is
    // copied only after the call; on failure fd_ is -1, which each test checks with ASSERT_GE
    // before use.
    TempFile()
    {
        // Must be a writable array, because mkstemp rewrites it; a pointer to a string literal
        // would not do.
        char name[] = "/tmp/xp_uxutil_XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
    }
    ~TempFile()
    {
        if (fd_ >= 0) close(fd_);
        // The file stays on disk until here, because LockHolder children reopen it by path.
        unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// A child process that takes a lock on the file, reports "locked" on one
// pipe and holds the lock until the parent writes to the other pipe (or
// dies, which closes the pipe).
class LockHolder {
public:
    // up carries the child's one-byte report ('L' or 'E') to the parent, and down carries the
    // release byte back. The constructor blocks until the report arrives, so on return the child
    // either holds the lock or has given up.
    LockHolder(const std::string& path, xp_bool (*lock)(int))
    {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) abort();
        pid_ = fork();
        // In the child. It closes its copy of down[1] so that, once the parent dies, no writer is
        // left and the read below returns end of file instead of waiting forever.
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            // The child opens its own descriptor rather than using an inherited one, so the lock
            // belongs to the child process and conflicts with the parent's.
            int fd = open(path.c_str(), O_RDWR);
            char ok = (fd >= 0 && lock(fd)) ? 'L' : 'E';
            // _exit keeps the forked copy from running the test framework's exit handlers and
            // destructors twice.
            if (write(up[1], &ok, 1) != 1) _exit(2);
            char c;
            // Retries only on EINTR; a byte or end of file (0) both end the wait.
            while (read(down[0], &c, 1) < 0 && errno == EINTR) {
            }
            // Release explicitly so that the parent sees the unlock before
            // the exit closes the descriptor.
            xp_file_unlock(fd);
            _exit(0);
        }
        // The parent drops its copy of up[1], so a child that dies before reporting gives end of
        // file here rather than a hang.
        close(up[1]);
        close(down[0]);
        release_fd_ = down[1];
        char c = 0;
        ssize_t n;
        while ((n = read(up[0], &c, 1)) < 0 && errno == EINTR) {
        }
        close(up[0]);
        // True only for exactly one 'L' byte; 'E' or end of file both give false.
        locked_ = n == 1 && c == 'L';
    }
    ~LockHolder()
    {
        // Must come before waitpid: the child is blocked reading the release pipe and would never
        // exit otherwise. waitpid then reaps it.
        release();
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool locked() const { return locked_; }
    // Safe to call twice: release_fd_ becomes -1 after the first call, so the destructor does not
    // write again after an explicit release.
    void release()
    {
        if (release_fd_ >= 0) {
            char c = 'R';
            (void)!write(release_fd_, &c, 1);
            close(release_fd_);
            release_fd_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool locked_ = false;
};

/* ---- File locks ------------------------------------------------------------ */

TEST(FileLock, ExclusiveLockOfAnotherProcessRefusesTriesAndHoldsAWaitingLock)
{
    Watchdog dog;
    TempFile f;
    ASSERT_GE(f.fd(), 0);
    LockHolder holder(f.path(), xp_file_wlock);
    ASSERT_TRUE(holder.locked());

    // Both tries on our own descriptor fail while the child holds the write lock.
    EXPECT_FALSE(xp_file_try_wlock(f.fd()));
    EXPECT_FALSE(xp_file_try_rlock(f.fd()));

    std::atomic<bool> got{false};
    std::thread waiter([&] {
        EXPECT_TRUE(xp_file_wlock(f.fd()));
        got = true;
    });
    // Gives the waiter time to block in xp_file_wlock; if it had returned, got would already be
    // true.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got.load()) << "the waiting lock returned while the child held the file";
    // The child unlocks, which lets the waiting lock in the thread go through; join then waits for
    // it.
    holder.release();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(xp_file_unlock(f.fd()));
}

TEST(FileLock, SharedLocksOfTwoProcessesCoexistButExcludeAWriter)
{
    Watchdog dog;
    TempFile f;
    ASSERT_GE(f.fd(), 0);
    LockHolder holder(f.path(), xp_file_rlock);
    ASSERT_TRUE(holder.locked());

    EXPECT_FALSE(xp_file_try_wlock(f.fd()));
    // Two shared locks from different processes coexist.
    EXPECT_TRUE(xp_file_try_rlock(f.fd()));
    // The lock belongs to the process: upgrading our own shared lock is still
    // refused while the other process reads.
    EXPECT_FALSE(xp_file_try_wlock(f.fd()));
    EXPECT_TRUE(xp_file_unlock(f.fd()));
    holder.release();
}

TEST(FileLock, ReleasedFileCanBeLockedByTheNextProcess)
{
    Watchdog dog;
    TempFile f;
    ASSERT_GE(f.fd(), 0);
    ASSERT_TRUE(xp_file_wlock(f.fd()));
    // Our lock stops the child: its try fails and it reports so.
    {
        // The block scope makes the destructor reap this child before we unlock, so it cannot see
        // the file unlocked.
        LockHolder holder(f.path(), xp_file_try_rlock);
        EXPECT_FALSE(holder.locked());
    }
    ASSERT_TRUE(xp_file_unlock(f.fd()));
    // After our unlock, a fresh child's non-blocking write lock succeeds.
    LockHolder holder(f.path(), xp_file_try_wlock);
    EXPECT_TRUE(holder.locked());
}

TEST(FileLock, DescriptorsThatCannotBeLockedFail)
{
    TempFile f;
    ASSERT_GE(f.fd(), 0);
    int rdonly = open(f.path().c_str(), O_RDONLY);
    int wronly = open(f.path().c_str(), O_WRONLY);
    ASSERT_GE(rdonly, 0);
    ASSERT_GE(wronly, 0);
    // Each case must fail with EBADF: -1 is never open, a write lock needs a descriptor open for
    // writing, and a read lock needs one open for reading.
    struct Case {
        const char* what;
        xp_bool (*fn)(int);
        int fd;
    } cases[] = {
        {"wlock on a closed descriptor", xp_file_wlock, -1},
        {"rlock on a closed descriptor", xp_file_rlock, -1},
        {"unlock on a closed descriptor", xp_file_unlock, -1},
        {"try_wlock on a closed descriptor", xp_file_try_wlock, -1},
        {"try_rlock on a closed descriptor", xp_file_try_rlock, -1},
        {"wlock on a read-only descriptor", xp_file_wlock, rdonly},
        {"try_wlock on a read-only descriptor", xp_file_try_wlock, rdonly},
        {"rlock on a write-only descriptor", xp_file_rlock, wronly},
        {"try_rlock on a write-only descriptor", xp_file_try_rlock, wronly},
    };
    for (const auto& c : cases) {
        // Cleared first, so an EBADF left over from an earlier case cannot satisfy the check.
        errno = 0;
        EXPECT_FALSE(c.fn(c.fd)) << c.what;
        EXPECT_EQ(errno, EBADF) << c.what;
    }
    close(rdonly);
    close(wronly);
}

/* ---- Descriptor status flags ---------------------------------------------- */

int status_flags(int fd) { return fcntl(fd, F_GETFL); }

TEST(FileFlag, SetsAndClearsNonBlockingModeOnAPipe)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_FALSE(status_flags(p[0]) & O_NONBLOCK);
    EXPECT_TRUE(xp_file_set_flag(p[0], O_NONBLOCK));
    EXPECT_TRUE(status_flags(p[0]) & O_NONBLOCK);
    EXPECT_TRUE(xp_file_set_flag(p[0], O_NONBLOCK));  // nothing to do
    EXPECT_TRUE(status_flags(p[0]) & O_NONBLOCK);
    // The read now reports that nothing is there instead of waiting.
    char c;
    // The write end p[1] is still open, so without O_NONBLOCK this read on the empty pipe would
    // block forever.
    EXPECT_EQ(read(p[0], &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_TRUE(xp_file_unset_flag(p[0], O_NONBLOCK));
    EXPECT_FALSE(status_flags(p[0]) & O_NONBLOCK);
    EXPECT_TRUE(xp_file_unset_flag(p[0], O_NONBLOCK));  // nothing to do
    EXPECT_FALSE(status_flags(p[0]) & O_NONBLOCK);
    close(p[0]);
    close(p[1]);
}

// Several bits at once, some of them already in the wanted state: each call
// must finish the job for all of them.
TEST(FileFlag, PartlySetBitsAreCompleted)
{
    TempFile f;
    ASSERT_GE(f.fd(), 0);
    int fd = open(f.path().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // The descriptor was opened with O_APPEND, so only O_NONBLOCK is missing from both; setting
    // both must add that bit and keep the other.
    const int both = O_APPEND | O_NONBLOCK;
    ASSERT_EQ(status_flags(fd) & both, O_APPEND);

    EXPECT_TRUE(xp_file_set_flag(fd, both));
    EXPECT_EQ(status_flags(fd) & both, both);

    ASSERT_TRUE(xp_file_unset_flag(fd, O_APPEND));
    ASSERT_EQ(status_flags(fd) & both, O_NONBLOCK);
    // Here O_APPEND is already clear and O_NONBLOCK set; unsetting both must clear the one that
    // remains.
    EXPECT_TRUE(xp_file_unset_flag(fd, both));
    EXPECT_EQ(status_flags(fd) & both, 0);
    close(fd);
}

TEST(FileFlag, ClosedDescriptorFails)
{
    EXPECT_FALSE(xp_file_set_flag(-1, O_NONBLOCK));
    EXPECT_FALSE(xp_file_unset_flag(-1, O_NONBLOCK));
}

/* ---- Counters -------------------------------------------------------------- */

constexpr int kThreads = 4;
constexpr int kRounds = 20000;

// Passes each thread its index 0..n-1 and joins all threads before returning, so bodies may
// capture locals by reference.
template <class F>
void run_threads(int n, F body)
{
    std::vector<std::thread> ts;
    for (int t = 0; t < n; t++) ts.emplace_back(body, t);
    for (auto& t : ts) t.join();
}

// Per round the inc and dec cancel, leaving t + 1. With 4 threads that is 1+2+3+4 = 10 per round,
// so 200000 after 20000 rounds.
TEST(InterlockedCounter, ThreadsLoseNoChange)
{
    Watchdog dog;
    xp_interlocked_counter_t c;
    xp_init_interlocked_counter(&c);
    EXPECT_EQ(c.count, 0);
    run_threads(kThreads, [&](int t) {
        for (int i = 0; i < kRounds; i++) {
            xpic_inc(&c);
            xpic_inc_n(&c, t + 1);
            xpic_dec(&c);
        }
    });
    // Sum over the threads of (t + 1) per round.
    EXPECT_EQ(c.count, kRounds * (kThreads * (kThreads + 1) / 2));
    // set overwrites whatever the threads left, and inc_n with a negative step subtracts: -7 + -3
    // = -10.
    xpic_set(&c, -7);
    EXPECT_EQ(c.count, -7);
    xpic_inc_n(&c, -3);
    EXPECT_EQ(c.count, -10);
    xp_close_interlocked_counter(&c);
}

TEST(InterlockedCounter, WrapsLikeTheMachineWord)
{
    xp_interlocked_counter_t c;
    xp_init_interlocked_counter(&c);
    xpic_set(&c, INT32_MAX);
    xpic_inc(&c);
    // INT32_MAX + 1 wraps to INT32_MIN, and dec wraps back.
    EXPECT_EQ(c.count, INT32_MIN);
    xpic_dec(&c);
    EXPECT_EQ(c.count, INT32_MAX);
    xp_close_interlocked_counter(&c);
}

TEST(AccumulationCounter, ThreadsLoseNoAddition)
{
    Watchdog dog;
    xp_interlocked_accumulation_counter_t a;
    xp_init_interlocked_accumulation_counter(&a);
    EXPECT_EQ(a.data.value, 0u);
    EXPECT_EQ(a.data.count, 0u);
    run_threads(kThreads, [&](int t) {
        // Each round adds -1+0+1+2 = 2 in total, so value ends at 2*20000 = 40000 and count at
        // 4*20000 = 80000. The -1 works in unsigned arithmetic as 2^32-1, which cancels modulo
        // 2^32.
        for (int i = 0; i < kRounds; i++) xpiac_add(&a, t - 1);  // -1, 0, 1, 2
    });
    EXPECT_EQ(a.data.count, unsigned(kThreads * kRounds));
    EXPECT_EQ(a.data.value, unsigned(kRounds * 2));
    xpiac_reset(&a);
    EXPECT_EQ(a.data.value, 0u);
    EXPECT_EQ(a.data.count, 0u);
    xp_close_interlocked_accumulation_counter(&a);
}

TEST(AccumulationCounter, AverageBetweenSnapshots)
{
    struct Case {
        const char* what;
        unsigned org_value, org_count, cur_value, cur_count;
        unsigned want_value, want_count;
    } cases[] = {
        {"plain interval", 100, 10, 400, 20, 30, 10},
        {"no additions", 100, 10, 400, 10, 0, 0},
        {"both from zero", 0, 0, 7, 2, 3, 2},
        {"sum and count wrapped", 0xFFFFFF00u, 0xFFFFFFFEu, 0x100u, 2u, 0x80u, 4u},
    };
    for (const auto& c : cases) {
        xp_accumulation_counter_t org, cur, rv;
        org.value = c.org_value;
        org.count = c.org_count;
        cur.value = c.cur_value;
        cur.count = c.cur_count;
        xp_avg_acounter(&org, &cur, &rv);
        EXPECT_EQ(rv.value, c.want_value) << c.what;
        EXPECT_EQ(rv.count, c.want_count) << c.what;
        // The result may overwrite a snapshot.
        xp_avg_acounter(&org, &cur, &cur);
        EXPECT_EQ(cur.value, c.want_value) << c.what << " (into cur)";
        EXPECT_EQ(cur.count, c.want_count) << c.what << " (into cur)";
    }
}

TEST(AccumulationCounter, SnapshotsOfALiveAccumulator)
{
    xp_interlocked_accumulation_counter_t a;
    xp_init_interlocked_accumulation_counter(&a);
    xpiac_add(&a, 5);
    xp_accumulation_counter_t org;
    // Snapshot after the first add: value 5, count 1. The three later adds make the delta 60 over
    // 3, an average of 20.
    org.value = a.data.value;
    org.count = a.data.count;
    for (int v : {10, 20, 30}) xpiac_add(&a, v);
    xp_accumulation_counter_t rv;
    xp_avg_acounter(&org, &a.data, &rv);
    EXPECT_EQ(rv.count, 3u);
    EXPECT_EQ(rv.value, 20u);
    xp_close_interlocked_accumulation_counter(&a);
}

/* ---- Reference counter ----------------------------------------------------- */

struct Tracked {
    std::atomic<int> frees{0};
};

// Free function for the tests: it only counts calls, because obj lives on the stack and must not
// be deleted.
void free_tracked(void* p) { static_cast<Tracked*>(p)->frees++; }

TEST(ReferenceCounter, LastReleaseFreesTheObjectOnce)
{
    Tracked obj;
    // The counter starts at 1 and owns obj until the last release.
    xp_reference_counter_t* rc = xp_create_reference_counter(&obj, free_tracked);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->obj, &obj);
    EXPECT_EQ(rc->refcnt.count, 1);
    EXPECT_EQ(xprc_addref(rc), rc);
    // release returns the count that is left. On reaching 0 it calls the free function and frees
    // the wrapper, so rc is not used after that.
    EXPECT_EQ(xprc_release(rc), 1);
    EXPECT_EQ(obj.frees.load(), 0);
    EXPECT_EQ(xprc_release(rc), 0);  // rc is gone now
    EXPECT_EQ(obj.frees.load(), 1);
}

TEST(ReferenceCounter, WithoutFreeFunctionOnlyTheWrapperGoes)
{
    int obj = 0;
    xp_reference_counter_t* rc = xp_create_reference_counter(&obj, nullptr);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(xprc_release(rc), 0);  // the leak checker sees the wrapper freed
}

TEST(ReferenceCounter, ThreadsSharingItFreeTheObjectExactlyOnce)
{
    Watchdog dog(xptest::kLongLimit);
    constexpr int kObjects = 200;
    // Many short rounds give the racing final releases many chances to go wrong.
    for (int round = 0; round < kObjects; round++) {
        Tracked obj;
        xp_reference_counter_t* rc = xp_create_reference_counter(&obj, free_tracked);
        ASSERT_NE(rc, nullptr);
        // One reference per thread, handed over before the threads start.
        for (int t = 1; t < kThreads; t++) xprc_addref(rc);
        std::atomic<int> zeros{0};
        run_threads(kThreads, [&](int) {
            for (int i = 0; i < 50; i++) {
                xprc_addref(rc);
                // The thread still holds its own reference here, so this release can never be the
                // last one.
                EXPECT_GT(xprc_release(rc), 0);
            }
            // Exactly one thread's final release must reach 0, and only then is obj freed.
            if (xprc_release(rc) == 0) zeros++;
        });
        EXPECT_EQ(zeros.load(), 1);
        EXPECT_EQ(obj.frees.load(), 1);
    }
}

/* ---- Time ------------------------------------------------------------------ */

TEST(Stopwatch, MeasuresAtLeastTheSleep)
{
    Watchdog dog;
    xp_time_diff_t t;
    // Stores the start time in t.old, which the wrap test below edits directly.
    xp_mark_time(&t);
    ASSERT_EQ(xp_psleep(20), 0);
    int us = xp_diff_time(&t);
    long long usl = xp_diff_timel(&t);
    EXPECT_GE(us, 20000);
    // Both forms measure from the same mark; usl is read later, so it is at least us and within a
    // second of it.
    EXPECT_GE(usl, us);
    EXPECT_LT(usl - us, 1000000);
}

// A mark 2^32 microseconds (about 71.6 minutes) back: the 32-bit form has
// wrapped to the small remainder, the 64-bit form has not.
TEST(Stopwatch, ThirtyTwoBitFormWrapsWithoutOverflow)
{
    // 2^32 us = 4294 s + 967296 us, split into the seconds and microseconds to subtract.
    const long long wrap = 1LL << 32;
    xp_time_diff_t t;
    xp_mark_time(&t);
    t.old.tv_sec -= static_cast<time_t>(wrap / 1000000);
    t.old.tv_usec -= static_cast<suseconds_t>(wrap % 1000000);
    // Borrows a second when the microsecond field goes negative, keeping tv_usec in 0..999999.
    if (t.old.tv_usec < 0) {
        t.old.tv_usec += 1000000;
        t.old.tv_sec -= 1;
    }
    // 2^32 plus the few microseconds since the mark wraps in 32 bits to just those microseconds.
    int us = xp_diff_time(&t);
    long long usl = xp_diff_timel(&t);
    EXPECT_GE(us, 0);
    EXPECT_LT(us, 1000000);
    EXPECT_GE(usl, wrap);
    EXPECT_LT(usl, wrap + 1000000);

    // Halfway round the 32-bit form turns negative.
    xp_mark_time(&t);
    // 2200 s is 2.2e9 us, above INT32_MAX (2147483647), so the int form comes out negative.
    t.old.tv_sec -= 2200;  // 2.2e9 us > INT32_MAX
    EXPECT_LT(xp_diff_time(&t), 0);
    EXPECT_GE(xp_diff_timel(&t), 2200LL * 1000000);
}

std::chrono::microseconds since_epoch()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
}

TEST(Clock, MillisecondsAndMicrosecondsSinceTheEpoch)
{
    // The library readings are taken between two system-clock readings, so each must lie between
    // them.
    const unsigned long long before_us = since_epoch().count();
    const unsigned long long msl = xp_time_msl();
    const unsigned long long usl = xp_time_usl();
    const unsigned int ms = xp_time_ms();
    const unsigned int us = xp_time_us();
    const unsigned long long after_us = since_epoch().count();

    EXPECT_GE(msl, before_us / 1000);
    EXPECT_LE(msl, after_us / 1000);
    EXPECT_GE(usl, before_us);
    EXPECT_LE(usl, after_us);
    // The 32-bit forms are the 64-bit ones modulo 2^32 (and far past a wrap
    // today: the millisecond count since 1970 needs 41 bits).
    EXPECT_LE(static_cast<unsigned int>(ms - static_cast<unsigned int>(before_us / 1000)),
              static_cast<unsigned int>(after_us / 1000 - before_us / 1000));
    EXPECT_LE(static_cast<unsigned int>(us - static_cast<unsigned int>(before_us)),
              static_cast<unsigned int>(after_us - before_us));
    EXPECT_GT(msl, 0xFFFFFFFFull);
}

struct tm local_now()
{
    time_t now = time(nullptr);
    struct tm tm;
    // localtime_r fills the caller's struct, so calls from different tests share no static buffer.
    localtime_r(&now, &tm);
    return tm;
}

// Runs f between two readings of the local time, again while they straddle
// a second, and hands f's reading back with the time it must match.
template <class F>
struct tm read_within_one_second(F f)
{
    // If the second or minute changed during f, f's reading could match either side, so the whole
    // try is repeated; otherwise f ran within the second given by before.
    for (;;) {
        struct tm before = local_now();
        f();
        struct tm after = local_now();
        if (before.tm_sec == after.tm_sec && before.tm_min == after.tm_min) return before;
    }
}

TEST(Calendar, DateAndTimeAreTheLocalOnes)
{
    Watchdog dog;
    int y = -1, mo = -1, d = -1, wd = -1;
    struct tm want = read_within_one_second([&] { xp_today(&y, &mo, &d, &wd); });
    EXPECT_EQ(y, want.tm_year + 1900);
    EXPECT_EQ(mo, want.tm_mon + 1);
    EXPECT_EQ(d, want.tm_mday);
    EXPECT_EQ(wd, want.tm_wday);

    int hh = -1, mm = -1, ss = -1;
    want = read_within_one_second([&] { xp_curtime(&hh, &mm, &ss); });
    EXPECT_EQ(hh, want.tm_hour);
    EXPECT_EQ(mm, want.tm_min);
    EXPECT_EQ(ss, want.tm_sec);

    int v[6];
    // Order: year, month, day, hour, minute, second.
    want = read_within_one_second([&] { xp_now(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]); });
    const int expect[6] = {want.tm_year + 1900, want.tm_mon + 1, want.tm_mday,
                           want.tm_hour,        want.tm_min,     want.tm_sec};
    for (int i = 0; i < 6; i++) EXPECT_EQ(v[i], expect[i]) << "field " << i;
}

TEST(Calendar, NullPointersAreSkipped)
{
    Watchdog dog;
    const int untouched = -12345;
    int wd = untouched;
    // Only the weekday pointer is given; the library must write through it and skip the null ones.
    struct tm want = read_within_one_second([&] { xp_today(nullptr, nullptr, nullptr, &wd); });
    EXPECT_EQ(wd, want.tm_wday);

    int hh = untouched, ss = untouched;
    // Without a same-second window only ranges are checked; 60 allows a leap second.
    xp_curtime(&hh, nullptr, nullptr);
    EXPECT_GE(hh, 0);
    xp_curtime(nullptr, nullptr, &ss);
    EXPECT_GE(ss, 0);
    EXPECT_LE(ss, 60);

    int year = untouched, mm = untouched;
    xp_now(&year, nullptr, nullptr, nullptr, &mm, nullptr);
    EXPECT_GE(year, 2024);
    EXPECT_GE(mm, 0);
    // All-null calls must simply return.
    xp_now(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    xp_today(nullptr, nullptr, nullptr, nullptr);
    xp_curtime(nullptr, nullptr, nullptr);
}

/* ---- Random numbers -------------------------------------------------------- */

// The 48-bit linear congruential generator of POSIX, written from its
// published constants: X' = (0x5DEECE66D * X + 0xB) mod 2^48, and jrand48
// returns bits 47..16 of X' as a signed 32-bit number.
struct Lcg48 {
    uint64_t x;
    int32_t next()
    {
        x = (0x5DEECE66DULL * x + 0xBULL) & ((1ULL << 48) - 1);
        // Casting through uint32_t, then to int32_t, yields the two's-complement signed value of
        // those 32 bits.
        return static_cast<int32_t>(static_cast<uint32_t>(x >> 16));
    }
};

// Joins the three 16-bit words, seed[0] lowest, into the 48-bit state the model uses.
uint64_t state_of(const xp_rand32_t& r)
{
    return uint64_t(r.seed[0]) | uint64_t(r.seed[1]) << 16 | uint64_t(r.seed[2]) << 32;
}

TEST(Rand32, InitStoresTheSeedAndTheLowClockBits)
{
    struct Case {
        int seed;
        unsigned short low, high;
    } cases[] = {{0, 0, 0}, {0x12345678, 0x5678, 0x1234}, {-2, 0xFFFE, 0xFFFF}, {INT32_MIN, 0, 0x8000}};
    for (const auto& c : cases) {
        xp_rand32_t r;
        // Filled with a pattern first, so a field that init leaves unset cannot match by chance.
        memset(&r, 0xA5, sizeof r);
        unsigned before = xp_time_ms();
        xp_rand32_init(&r, c.seed);
        unsigned after = xp_time_ms();
        EXPECT_EQ(r.seed[0], c.low) << c.seed;
        EXPECT_EQ(r.seed[1], c.high) << c.seed;
        // seed[2] must be the low 16 bits of the millisecond clock at init; the unsigned short
        // subtraction allows for a wrap between before and after.
        EXPECT_LE(static_cast<unsigned short>(r.seed[2] - static_cast<unsigned short>(before)),
                  static_cast<unsigned short>(after - before))
            << c.seed;
    }
}

TEST(Rand32, FollowsTheFortyEightBitGenerator)
{
    for (int seed : {0, 1, 0x7FFFFFFF, -1, 20240611}) {
        xp_rand32_t r;
        xp_rand32_init(&r, seed);
        Lcg48 model{state_of(r)};
        for (int i = 0; i < 10000; i++) {
            int32_t want = model.next();
            ASSERT_EQ(xp_rand32(&r), want) << "seed " << seed << " draw " << i;
            // The stored state must track the model after each draw, not just the output.
            ASSERT_EQ(state_of(r), model.x) << "seed " << seed << " draw " << i;
        }
        int32_t want = model.next();
        // The unsigned form is the same draw, reinterpreted as unsigned.
        EXPECT_EQ(xp_rand32u(&r), static_cast<uint32_t>(want));
    }
}

TEST(Rand32, SameSeedInTheSameMillisecondGivesTheSameSequence)
{
    xp_rand32_t a, b;
    // Retry until both seeds land in one millisecond.
    do {
        xp_rand32_init(&a, 4242);
        xp_rand32_init(&b, 4242);
    } while (a.seed[2] != b.seed[2]);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(xp_rand32u(&a), xp_rand32u(&b)) << i;
}

/* ---- Limits and sleep ------------------------------------------------------ */

// Puts the process's descriptor limits back after a test changed them.
class FdLimit : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0); }
    // Runs even after a failed test, so later tests start with the saved limits.
    void TearDown() override { setrlimit(RLIMIT_NOFILE, &saved_); }
    static struct rlimit current()
    {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        return rl;
    }
    struct rlimit saved_;
};

// A limit such as RLIM_INFINITY does not fit in an int, so the expected return value is capped at
// INT32_MAX.
int capped(rlim_t v) { return v > rlim_t(INT32_MAX) ? INT32_MAX : int(v); }

TEST_F(FdLimit, ExtendRaisesTheSoftLimitToTheHardOne)
{
    struct rlimit rl = saved_;
    // Lowering the soft limit first leaves xp_extend_fdlimit real work to do.
    rl.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(xp_extend_fdlimit(), capped(saved_.rlim_max));
    EXPECT_EQ(current().rlim_cur, saved_.rlim_max);
    EXPECT_EQ(current().rlim_max, saved_.rlim_max);
    // Already there: the same answer again.
    EXPECT_EQ(xp_extend_fdlimit(), capped(saved_.rlim_max));
}

TEST_F(FdLimit, SetChangesOnlyTheSoftLimit)
{
    EXPECT_TRUE(xp_set_fdlimit(100));
    EXPECT_EQ(current().rlim_cur, rlim_t(100));
    EXPECT_EQ(current().rlim_max, saved_.rlim_max);
    // The new limit is real: descriptor 100 cannot be made.
    EXPECT_EQ(fcntl(0, F_DUPFD, 100), -1);
    EXPECT_EQ(errno, EINVAL);

    // Only when hard limit + 1 still fits in an int.
    if (saved_.rlim_max < rlim_t(INT32_MAX)) {
        EXPECT_FALSE(xp_set_fdlimit(int(saved_.rlim_max) + 1));  // above the hard limit
        EXPECT_FALSE(xp_set_fdlimit(-1));                        // unlimited, also above it
        EXPECT_EQ(current().rlim_cur, rlim_t(100));
    }
}

TEST(Sleep, WaitsAtLeastTheTime)
{
    Watchdog dog;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(xp_psleep(30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // A zero wait returns success at once.
    EXPECT_EQ(xp_psleep(0), 0);
}

// poll would take a negative time as "forever"; the watchdog catches a hang.
TEST(Sleep, NegativeTimeReturnsAtOnce)
{
    Watchdog dog;
    EXPECT_EQ(xp_psleep(-1), 0);
    EXPECT_EQ(xp_psleep(-1000), 0);
}

// The handler does nothing; installing it keeps SIGUSR1 from killing the process. sa_flags stays 0
// after the memset, so without SA_RESTART the interrupted wait returns.
void on_usr1(int) {}

TEST(Sleep, SignalCutsTheWaitShort)
{
    Watchdog dog;
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    std::atomic<bool> done{false};
    // The main test thread, which does the sleeping; pthread_kill aims the signal at it rather
    // than at the kicker.
    pthread_t sleeper = pthread_self();
    // Keeps signalling until the sleep has ended, so a signal that arrives
    // before the wait starts cannot make the test hang.
    std::thread kicker([&] {
        while (!done) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(10ms);
        }
    });
    errno = 0;
    int rc = xp_psleep(20000);
    // Saved at once, because join and sigaction may change errno.
    int err = errno;
    done = true;
    kicker.join();
    sigaction(SIGUSR1, &old, nullptr);
    // The 20 s wait must end early with -1 and EINTR.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EINTR);
}

}  // namespace
