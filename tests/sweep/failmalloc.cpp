// The allocation interposer of failmalloc.h. Linked into a program it
// replaces malloc for the program, the library, the driver plug-ins it opens
// and the C and C++ runtimes (operator new allocates through malloc). Built
// with XP_FAILMALLOC_OVER_ASAN it hands on to AddressSanitizer's allocator
// instead of the C library's: the sanitizer's malloc and kin are weak aliases
// of its interceptors, which a program's own definitions replace. Built as a
// preload module (XP_SWEEP_PRELOAD) it arms the
// main thread of a program run unchanged from the environment:
//   XP_SWEEP_FAIL_AT   the allocation to fail (absent or 0: count only)
//   XP_SWEEP_PERSIST   1: every allocation from then on fails too
//   XP_SWEEP_COUNT_FD  descriptor that receives "count <n>\n" and whether an
//                      allocation was refused ("refused: yes|no\n") at exit
// and writes the failed allocation's call stack, and that of an abort, to
// standard error.
#include "sweep/failmalloc.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <malloc.h>

#if defined(XP_FAILMALLOC_OVER_ASAN)
#include <sanitizer/lsan_interface.h>
#define XP_REAL(name) __interceptor_##name
#else
#define XP_REAL(name) __libc_##name
#endif
extern "C" {
void* XP_REAL(malloc)(size_t);
void* XP_REAL(calloc)(size_t, size_t);
void* XP_REAL(realloc)(void*, size_t);
void* XP_REAL(memalign)(size_t, size_t);
void XP_REAL(free)(void*);
}

namespace {

// Initial-exec: a dynamic TLS block would be allocated by malloc itself.
#define XP_FAIL_TLS thread_local __attribute__((tls_model("initial-exec")))

struct State {
    bool on;          // between arm and disarm
    bool armed;       // counting and failing
    bool accounting;  // keeping live bytes
    bool hit;
    bool inside;      // in our own work (the stack dump): nothing counts
    unsigned long count;
    long live;
    xpfail::Plan plan;
};
XP_FAIL_TLS State t_state;

void write_all(int fd, const char* s, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void dump_stack(size_t bytes)
{
    State& s = t_state;
    const int saved = errno;
    s.inside = true;
    char head[96];
    int n = std::snprintf(head, sizeof head, "xpfail: failing allocation %lu (%zu bytes) at:\n", s.count, bytes);
    write_all(s.plan.trace_fd, head, static_cast<size_t>(n));
    void* frames[48];
    int depth = backtrace(frames, 48);
    backtrace_symbols_fd(frames, depth, s.plan.trace_fd);
    s.inside = false;
    errno = saved;
}

// Counts one allocation of the armed thread; true when it is to fail.
bool fail_this(size_t bytes)
{
    State& s = t_state;
    if (!s.armed || s.inside || bytes < s.plan.min_size)
        return false;
    ++s.count;
    if (s.plan.fail_at == 0 || s.count < s.plan.fail_at)
        return false;
    if (s.count == s.plan.fail_at) {
        if (s.plan.trace_fd >= 0)
            dump_stack(bytes);
        if (s.plan.only_trace)
            return false;
        s.hit = true;
        return true;
    }
    if (s.plan.only_trace)
        return false;
    return s.plan.persistent;
}

// The first backtrace loads the unwinder, which allocates: done before
// anything is armed. The loader keeps what it allocates for good; the leak
// checker, which forgives the loader, sees this interposer as the caller.
void warm_up()
{
#if defined(XP_FAILMALLOC_OVER_ASAN)
    __lsan_disable();
#endif
    void* frames[4];
    backtrace(frames, 4);
#if defined(XP_FAILMALLOC_OVER_ASAN)
    __lsan_enable();
#endif
}

}  // namespace

namespace xpfail {

void arm(const Plan& plan)
{
    warm_up();
    t_state = State{true, true, plan.live, false, false, 0, 0, plan};
}

unsigned long disarm()
{
    t_state.on = false;
    t_state.armed = false;
    t_state.accounting = false;
    return t_state.count;
}

void suspend()
{
    t_state.armed = false;
    t_state.accounting = false;
}

void spare()
{
    t_state.armed = false;
    t_state.accounting = t_state.on && t_state.plan.live;
}

void resume()
{
    t_state.armed = t_state.on;
    t_state.accounting = t_state.on && t_state.plan.live;
}

bool failed() { return t_state.hit; }

long live_bytes() { return t_state.live; }

}  // namespace xpfail

namespace {

int g_abort_fd = -1;
std::atomic<const char*> g_abort_call{nullptr};
std::atomic<const char*> g_abort_detail{nullptr};

void write_text(int fd, const char* s) { write_all(fd, s, std::strlen(s)); }

// Only writes and backtrace (whose unwinder arm loaded): the heap may be
// what the abort left half updated.
void on_abort(int)
{
    State& s = t_state;
    s.inside = true;
    const int fd = g_abort_fd;
    write_text(fd, "xpfail: abort");
    if (const char* call = g_abort_call.load()) {
        write_text(fd, " in ");
        write_text(fd, call);
        if (const char* detail = g_abort_detail.load()) {
            write_text(fd, ": ");
            write_text(fd, detail);
        }
    }
    write_text(fd, s.hit ? "; refused: yes\n" : "; refused: no\n");
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
    write_text(fd, "xpfail: end of abort stack\n");
    // SA_RESETHAND restored the default: the abort goes on and ends the
    // process with SIGABRT.
}

}  // namespace

namespace xpfail {

void trace_aborts(int fd)
{
    warm_up();
    g_abort_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = on_abort;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGABRT, &sa, nullptr);
}

void abort_note(const char* call, const char* detail)
{
    g_abort_detail.store(detail);
    g_abort_call.store(call);
}

}  // namespace xpfail

namespace {

// The block's share of the live bytes: 0 when none are kept.
long held(void* p) { return p != nullptr && t_state.accounting ? static_cast<long>(malloc_usable_size(p)) : 0; }

void* taken(void* p)
{
    t_state.live += held(p);
    return p;
}

// calloc's size; an overflowing product is past every size filter.
size_t product(size_t n, size_t each) { return each != 0 && n > SIZE_MAX / each ? SIZE_MAX : n * each; }

}  // namespace

extern "C" {

void* malloc(size_t n)
{
    if (fail_this(n)) {
        errno = ENOMEM;
        return nullptr;
    }
    return taken(XP_REAL(malloc)(n));
}

void* calloc(size_t n, size_t each)
{
    if (fail_this(product(n, each))) {
        errno = ENOMEM;
        return nullptr;
    }
    return taken(XP_REAL(calloc)(n, each));
}

// realloc to 0 frees; it is no allocation.
void* realloc(void* p, size_t n)
{
    if ((p == nullptr || n != 0) && fail_this(n)) {
        errno = ENOMEM;
        return nullptr;
    }
    const long old = held(p);
    void* q = XP_REAL(realloc)(p, n);
    if (q != nullptr || n == 0)
        t_state.live -= old;
    return taken(q);
}

void free(void* p)
{
    t_state.live -= held(p);
    XP_REAL(free)(p);
}

void* memalign(size_t align, size_t n)
{
    if (fail_this(n)) {
        errno = ENOMEM;
        return nullptr;
    }
    return taken(XP_REAL(memalign)(align, n));
}

void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }

int posix_memalign(void** out, size_t align, size_t n)
{
    if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0)
        return EINVAL;
    if (fail_this(n))
        return ENOMEM;
    void* p = taken(XP_REAL(memalign)(align, n));
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

#if defined(XP_FAILMALLOC_OVER_ASAN)
// The sanitizer's own copies of these allocate without passing through
// malloc (the C library's pass through it): they must, to be counted and
// failed like the rest.
char* strdup(const char* s)
{
    const size_t n = std::strlen(s) + 1;
    auto* d = static_cast<char*>(malloc(n));
    return d != nullptr ? static_cast<char*>(std::memcpy(d, s, n)) : nullptr;
}
char* __strdup(const char* s) { return strdup(s); }

char* strndup(const char* s, size_t max)
{
    const size_t n = strnlen(s, max);
    auto* d = static_cast<char*>(malloc(n + 1));
    if (d == nullptr)
        return nullptr;
    std::memcpy(d, s, n);
    d[n] = '\0';
    return d;
}
char* __strndup(const char* s, size_t max) { return strndup(s, max); }

void* reallocarray(void* p, size_t n, size_t each)
{
    if (each != 0 && n > SIZE_MAX / each) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, n * each);
}
#endif

}  // extern "C"

#ifdef XP_SWEEP_PRELOAD
namespace {

int g_count_fd = -1;

unsigned long env_number(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::strtoul(v, nullptr, 10) : 0;
}

__attribute__((constructor)) void preload_arm()
{
    if (const char* fd = std::getenv("XP_SWEEP_COUNT_FD"))
        g_count_fd = std::atoi(fd);
    xpfail::trace_aborts(STDERR_FILENO);
    xpfail::arm({.fail_at = env_number("XP_SWEEP_FAIL_AT"),
                 .persistent = env_number("XP_SWEEP_PERSIST") != 0,
                 .trace_fd = STDERR_FILENO});
}

__attribute__((destructor)) void preload_report()
{
    const bool refused = xpfail::failed();
    const unsigned long n = xpfail::disarm();
    if (g_count_fd < 0)
        return;
    char line[64];
    int len = std::snprintf(line, sizeof line, "count %lu\nrefused: %s\n", n, refused ? "yes" : "no");
    write_all(g_count_fd, line, static_cast<size_t>(len));
}

}  // namespace
#endif
