// Allocation-failure sweep: every scenario runs once to count the
// allocations of its working thread, then once for every k with the k-th of
// them failing (and, in the persistent mode, every later one too), each run
// in a child process of its own. A run must end with the right result
// (checked exactly by the child), a failure the interface reports with the
// client's own text after an allocation was in fact refused, or the library's
// "out of memory" abort inside a call whose interface cannot report. What
// the clients sent must be what the run without failures sent, or a prefix
// of it when the run failed; what a run allocated must be back after its
// clean-up calls. A crash, a hang, an escaping exception or a wrong result
// given as success is a fault, reported with the call stack of the failed
// allocation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/farlo.h"
#include "app/http.h"
#include "app/tubrin.h"
#include "app/xmltree.h"
#include "app/xpath.h"
#include "base/array.h"
#include "base/hash.h"
#include "support/http_peer.h"
#include "support/line_peer.h"
#include "sweep/failmalloc.h"

namespace {

// How a child ends; every other end is a fault.
constexpr int kRight = 0;     // the result, checked exactly
constexpr int kReported = 10; // the interface reported the failure
constexpr int kWrong = 11;    // a wrong result, or a failure without its report

// A healthy run takes milliseconds: only a hang reaches this.
constexpr auto kHangLimit = std::chrono::seconds(30);

int jobs()
{
    if (const char* v = std::getenv("XP_SWEEP_JOBS"))
        return std::max(1, std::atoi(v));
    return 2;
}

// ---- Children ------------------------------------------------------------------

struct Run {
    int status = 0;
    bool hung = false;
    std::string out, err;
};

// Runs in the child with standard output and error captured; never returns.
using Child = std::function<void(unsigned long k, bool persistent)>;

std::string read_all(int fd)
{
    std::string s;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return s;
        s.append(buf, static_cast<size_t>(n));
    }
}

// Runs child(k) for every k, at most jobs() at a time.
std::map<unsigned long, Run> run_children(const Child& child, const std::vector<unsigned long>& ks, bool persistent)
{
    struct Live {
        pid_t pid;
        unsigned long k;
        int out, err;
        std::chrono::steady_clock::time_point start;
        bool killed;
    };
    std::map<unsigned long, Run> runs;
    std::vector<Live> live;
    size_t next = 0;
    const size_t width = static_cast<size_t>(jobs());
    while (next < ks.size() || !live.empty()) {
        while (live.size() < width && next < ks.size()) {
            const unsigned long k = ks[next++];
            int out = memfd_create("xpsweep-out", 0), err = memfd_create("xpsweep-err", 0);
            if (out < 0 || err < 0) {
                ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
                return runs;
            }
            std::fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                dup2(out, STDOUT_FILENO);
                dup2(err, STDERR_FILENO);
                close(out);
                close(err);
                child(k, persistent);
                _exit(127);
            }
            if (pid < 0) {
                ADD_FAILURE() << "fork: " << std::strerror(errno);
                close(out);
                close(err);
                return runs;
            }
            live.push_back({pid, k, out, err, std::chrono::steady_clock::now(), false});
        }
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            for (size_t i = 0; i < live.size(); ++i) {
                if (live[i].pid != pid)
                    continue;
                Run& r = runs[live[i].k];
                r.status = status;
                r.hung = live[i].killed;
                r.out = read_all(live[i].out);
                r.err = read_all(live[i].err);
                close(live[i].out);
                close(live[i].err);
                live.erase(live.begin() + static_cast<long>(i));
                break;
            }
            continue;
        }
        if (pid < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return runs;
        }
        const auto now = std::chrono::steady_clock::now();
        for (Live& l : live) {
            if (!l.killed && now - l.start > kHangLimit) {
                kill(l.pid, SIGKILL);
                l.killed = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return runs;
}

// ---- What the children write -------------------------------------------------------

// Where an in-process child is when it aborts: the call it named last and
// whether that call's interface can report running out of memory. The
// abort is the library's answer only where it cannot; a call that reports
// through another path than one part of its work names that part.
constexpr const char* kCanReport = "it can report";
constexpr const char* kCannotReport = "it cannot report";
constexpr const char* kReportsSaveIn = "it can report, save inside ";

// The child's abort note (failmalloc.h: trace_aborts).
struct AbortNote {
    bool found = false;
    std::string call, detail;
    bool refused = false;
    std::string stack;
};

AbortNote abort_note_of(const Run& r)
{
    static const std::regex line(R"(xpfail: abort(?: in ([^:\n]+): ([^;\n]*))?; refused: (yes|no)\n)");
    AbortNote n;
    std::smatch m;
    if (!std::regex_search(r.err, m, line))
        return n;
    n.found = true;
    n.call = m[1].str();
    n.detail = m[2].str();
    n.refused = m[3].str() == "yes";
    const size_t from = static_cast<size_t>(m.position(0) + m.length(0));
    const size_t to = r.err.find("xpfail: end of abort stack", from);
    n.stack = r.err.substr(from, to == std::string::npos ? std::string::npos : to - from);
    return n;
}

// Whether the child's run had an allocation refused ("refused: yes", as it
// ends or aborts).
bool refused(const Run& r) { return r.err.find("refused: yes\n") != std::string::npos; }

// A request or line as one line of text: CR, LF, backslash and other
// control bytes escaped, so that a prefix of the bytes is a prefix of the
// text.
std::string escape(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Written by a peer's thread the moment it has read something from the
// client, so that a child that aborts later has still shown it. One write:
// lines of several threads do not mix.
void record_sent(const std::string& bytes)
{
    const std::string line = "sent: " + escape(bytes) + "\n";
    for (size_t at = 0; at < line.size();) {
        const ssize_t w = write(STDOUT_FILENO, line.data() + at, line.size() - at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        at += static_cast<size_t>(w);
    }
}

std::vector<std::string> sent_of(const Run& r)
{
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < r.out.size();) {
        size_t end = r.out.find('\n', pos);
        if (end == std::string::npos)
            end = r.out.size();
        if (r.out.compare(pos, 6, "sent: ") == 0)
            lines.push_back(r.out.substr(pos + 6, end - pos - 6));
        pos = end + 1;
    }
    return lines;
}

// What the client sent against the run without failures: all of it after
// the right result; otherwise a prefix, whose last piece may itself be cut
// short (the client stopped while sending, or died).
std::string sent_fault(const std::vector<std::string>& want, const std::vector<std::string>& got, bool whole)
{
    if (got.size() > want.size())
        return "sent " + std::to_string(got.size()) + " requests or lines, " + std::to_string(want.size()) +
               " without failures; the first extra: " + got[want.size()];
    for (size_t i = 0; i < got.size(); ++i) {
        const bool last = i + 1 == got.size();
        if (got[i] == want[i] || (!whole && last && want[i].compare(0, got[i].size(), got[i]) == 0))
            continue;
        return "sent, as request or line " + std::to_string(i + 1) + ":\n  " + got[i] +
               "\nwithout failures:\n  " + want[i];
    }
    if (whole && got.size() != want.size())
        return "the right result after sending " + std::to_string(got.size()) + " of the " +
               std::to_string(want.size()) + " requests or lines";
    return "";
}

// ---- Classification ----------------------------------------------------------------

bool oom_abort(const Run& r)
{
    static const std::regex logged(R"(\|ABRT\| \([^)]*\) out of memory)");
    return WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT && std::regex_search(r.err, logged);
}

// Where the library logged its out-of-memory abort ("file:line"), or "".
std::string abort_site(const Run& r)
{
    static const std::regex logged(R"(\|ABRT\| \(([^)]*)\) out of memory)");
    std::smatch m;
    return std::regex_search(r.err, m, logged) ? m[1].str() : "";
}

// What is wrong with a run that did not end in one of the accepted ways.
std::string signal_fault(const Run& r)
{
    if (r.hung)
        return "hung: killed after " + std::to_string(kHangLimit.count()) + " s";
    if (WIFSIGNALED(r.status)) {
        const int sig = WTERMSIG(r.status);
        if (sig == SIGABRT && r.err.find("terminate called") != std::string::npos)
            return "an exception escaped the C interface";
        if (sig == SIGABRT)
            return "aborted without the library's out-of-memory report";
        return std::string("killed by signal ") + strsignal(sig);
    }
    return "";
}

std::string resolve_stack(const std::string& text);

// Whether a resolved stack passes through a function of the names (a
// regular expression).
bool stack_has(const std::string& resolved, const std::string& name)
{
    const std::regex frame("(=> |[(:])(" + name + ")[(+ ]");
    return std::regex_search(resolved, frame);
}

// The out-of-memory abort of an in-process child: "" where the call it
// names cannot report, else the fault.
std::string abort_fault(const Run& r)
{
    const AbortNote n = abort_note_of(r);
    if (!n.found)
        return "the out-of-memory abort without the child's note of where it was";
    if (!n.refused)
        return "the out-of-memory abort with no allocation refused";
    if (n.call.empty())
        return "the out-of-memory abort outside the library calls";
    if (n.detail == kCannotReport)
        return "";
    const std::string save = kReportsSaveIn;
    if (n.detail.compare(0, save.size(), save) == 0 && stack_has(resolve_stack(n.stack), n.detail.substr(save.size())))
        return "";
    return "the out-of-memory abort inside " + n.call + ", which can report (" + n.detail + ")";
}

// The child reports its own verdict by its exit code.
std::string classify_inprocess(const Run& r)
{
    if (oom_abort(r))
        return abort_fault(r);
    std::string s = signal_fault(r);
    if (!s.empty())
        return s;
    const int code = WEXITSTATUS(r.status);
    if (code == kRight || code == kReported)
        return "";
    if (code == kWrong) {
        const size_t at = r.err.find("wrong: ");
        return at == std::string::npos ? "wrong" : r.err.substr(at, r.err.find('\n', at) - at);
    }
    return "exit code " + std::to_string(code);
}

// ---- Fault reports -------------------------------------------------------------------

// Names the library's hidden functions in a stack of backtrace_symbols_fd
// lines ("object(+0xoffset) [address]") with addr2line, when it is there.
std::string resolve_stack(const std::string& text)
{
    static const std::regex frame(R"(^(/[^()]+)\(\+(0x[0-9a-f]+)\) ?\[0x[0-9a-f]+\]$)");
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        std::smatch m;
        std::string where;
        // Only the library's and the plug-ins' hidden functions need naming.
        if (std::regex_match(line, m, frame) && m[1].str().find("quorvane") != std::string::npos) {
            const std::string cmd = "addr2line -f -C -p -e '" + m[1].str() + "' " + m[2].str() + " 2>/dev/null";
            if (FILE* p = popen(cmd.c_str(), "r")) {
                char buf[512];
                while (std::fgets(buf, sizeof buf, p))
                    where += buf;
                pclose(p);
            }
            while (!where.empty() && where.back() == '\n')
                where.pop_back();
        }
        out += line;
        if (!where.empty() && where.find("??") != 0)
            out += "  => " + where;
        out += '\n';
    }
    return out;
}

std::string describe(const char* scenario, unsigned long k, bool persistent, const std::string& what, const Run& r)
{
    std::string s = std::string(scenario) + ": allocation " + std::to_string(k) +
                    (persistent ? " and every later one" : "") + " failing: " + what + "\n";
    std::string err = r.err;
    if (err.size() > 12000)
        err = err.substr(0, 4000) + "\n[...]\n" + err.substr(err.size() - 8000);
    s += "---- child's standard error ----\n" + resolve_stack(err);
    if (!r.out.empty())
        s += "---- child's standard output ----\n" + r.out.substr(0, 2000);
    return s;
}

struct Scenario {
    const char* name;
    Child child;
    // "" for an accepted run, else what is wrong.
    std::function<std::string(const Run&)> classify;
    // Whether its children show what the client sent ("sent: " lines).
    bool sends = false;
};

// Faults already routed to their owners, matched by scenario, a text of the
// report (a function of the failed allocation's stack, resolved) and the kind
// of fault. They are listed on every run without failing it; an entry that
// matches nothing any more is named, to be removed once its fix has landed.
struct Pending {
    const char* scenario;
    const char* site;
    const char* what;
    const char* note;
};
// None at present.
const std::vector<Pending> kPending = {};

// The count line of a counting run, or 0.
unsigned long count_of(const Run& r)
{
    static const std::regex line(R"((^|\n)count ([0-9]+)\n)");
    std::smatch m;
    return std::regex_search(r.err, m, line) ? std::stoul(m[2].str()) : 0;
}

// Accepted runs whose result was not the right one: they must have had an
// allocation refused.
bool ended_right(const Run& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == kRight; }

void sweep(const Scenario& sc)
{
    const auto t0 = std::chrono::steady_clock::now();
    // k = 0 counts only: the run must give the right result.
    auto counted = run_children(sc.child, {0}, false);
    ASSERT_EQ(counted.size(), 1u);
    const Run& first = counted[0];
    ASSERT_EQ(sc.classify(first), "") << describe(sc.name, 0, false, "the run without failures", first);
    ASSERT_TRUE(ended_right(first)) << describe(sc.name, 0, false, "the run without failures did not succeed", first);
    ASSERT_FALSE(refused(first)) << describe(sc.name, 0, false, "an allocation refused with none to refuse", first);
    const unsigned long n = count_of(first);
    ASSERT_GT(n, 0u) << "no allocation counted\n" << first.err;
    const std::vector<std::string> sent = sent_of(first);
    ASSERT_TRUE(!sc.sends || !sent.empty()) << describe(sc.name, 0, false, "nothing recorded as sent", first);

    std::vector<unsigned long> ks;
    for (unsigned long k = 1; k <= n; ++k)
        ks.push_back(k);
    int faults = 0, refusing = 0;
    std::map<const Pending*, int> pending_seen;
    // One report in full for each kind of fault and place of the abort; the
    // repeats are counted.
    std::map<std::string, std::pair<std::string, int>> reports;
    for (bool persistent : {false, true}) {
        std::map<std::string, int> tally;
        for (const auto& [k, r] : run_children(sc.child, ks, persistent)) {
            std::string what = sc.classify(r);
            if (what.empty() && !ended_right(r) && !refused(r))
                what = "a failure with no allocation refused";
            if (what.empty() && sc.sends)
                what = sent_fault(sent, sent_of(r), ended_right(r));
            if (!what.empty()) {
                const std::string report = describe(sc.name, k, persistent, what, r);
                const Pending* known = nullptr;
                for (const Pending& p : kPending)
                    if (p.scenario == std::string(sc.name) && report.find(p.site) != std::string::npos &&
                        what.find(p.what) != std::string::npos)
                        known = &p;
                if (known) {
                    ++pending_seen[known];
                    std::printf("PENDING (%s): %s", known->note, report.substr(0, report.find('\n') + 1).c_str());
                    tally["pending fault"]++;
                    continue;
                }
                ++faults;
                const std::string site = abort_site(r);
                auto& [first_report, repeats] = reports[what + (site.empty() ? "" : ", logged at " + site)];
                if (first_report.empty())
                    first_report = report;
                ++repeats;
                continue;
            }
            refusing += refused(r) ? 1 : 0;
            tally[oom_abort(r)        ? "out-of-memory abort"
                  : !ended_right(r)   ? "reported failure"
                  : refused(r)        ? "right result"
                                      : "right result with nothing refused"]++;
        }
        std::string line;
        for (const auto& [what, cnt] : tally)
            line += " " + std::to_string(cnt) + " " + what + ",";
        std::printf("%s, %s: %lu allocations:%s\n", sc.name, persistent ? "persistent" : "single", n,
                    line.c_str());
    }
    for (const auto& [kind, seen] : reports)
        ADD_FAILURE() << seen.second << " run(s): " << kind << "\nthe first:\n" << seen.first;
    for (const Pending& p : kPending)
        if (p.scenario == std::string(sc.name) && pending_seen[&p] == 0)
            std::printf("pending fault no longer seen, its entry can go: %s (%s)\n", p.site, p.note);
    // Without a refused allocation nothing was tried: the runs passed
    // because the allocator failed nothing, not because the library coped.
    EXPECT_GT(refusing + faults, 0) << sc.name << ": no run had an allocation refused";
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: %d faults, %.1f s\n", sc.name, faults, secs);
}

// ---- In-process scenarios -------------------------------------------------------------

// The working thread's side of a run: it arms the interposer around the
// library calls, names each call for an abort inside it, makes the clean-up
// calls, counts the bytes still live and ends the child with its verdict.
// Nothing here allocates while armed, except through the library.
class Armed {
public:
    // own_text: the texts the scenario's client gives for a refused
    // allocation (a regular expression matched whole).
    Armed(unsigned long k, bool persistent, const char* own_text)
        : k_(k), persistent_(persistent), own_text_(own_text)
    {
    }
    void arm()
    {
        xpfail::trace_aborts(STDERR_FILENO);
        xpfail::arm({.fail_at = k_, .persistent = persistent_, .trace_fd = STDERR_FILENO, .live = true});
    }
    // Names the library call about to run.
    void call(const char* name, const char* detail = kCanReport) { xpfail::abort_note(name, detail); }
    // A clean-up call, made at the end of the run (in reverse order of
    // registration) whatever the result.
    void cleanup(const char* name, void (*fn)(void*), void* p)
    {
        if (ncleanups_ == kMaxCleanups)
            wrong("too many clean-up calls");
        cleanups_[ncleanups_++] = {name, fn, p};
    }
    // Lets the peer finish after the clean-up calls (it has then seen all
    // the client sent), told whether the run gave the right result; returns
    // what is wrong, or "".
    void settle(std::string (*fn)(void*, bool), void* p) { settle_ = {fn, p}; }
    // The scenario's own work between calls allocates freely.
    void pause() { xpfail::suspend(); }
    void resume() { xpfail::resume(); }
    // A check between calls: f returns what is wrong, or "". The library
    // calls it makes fail nothing but their blocks still count as live (an
    // enumeration may leave the table holding a block of its own, which its
    // destruction later gives back); f's own blocks are gone when it returns.
    template <class F>
    void check(F f)
    {
        xpfail::spare();
        {
            const std::string why = f();
            if (!why.empty())
                wrong(why);
        }
        resume();
    }
    // The run succeeded as far as the scenario goes.
    [[noreturn]] void done() { end(kRight); }
    // A failure the interface reported, with its error text (null: the
    // interface has none, its result is the report). It counts only where
    // an allocation was refused, and only with the client's own text.
    [[noreturn]] void reported(const char* what, const char* text)
    {
        pause();
        const std::string shown = text ? text : "(no error text in this interface)";
        if (!xpfail::failed())
            wrong(std::string(what) + " failed with no allocation refused: " + shown);
        if (text != nullptr && !std::regex_match(text, std::regex(own_text_)))
            wrong(std::string(what) + " failed with a text other than its own for a refused allocation: " + shown);
        std::fprintf(stderr, "reported: %s: %s\n", what, shown.c_str());
        end(kReported);
    }
    [[noreturn]] void wrong(const std::string& why)
    {
        pause();
        std::fprintf(stderr, "wrong: %s\n", why.c_str());
        finish(kWrong);
    }

private:
    // The clean-up calls run armed (with live bytes kept), then whatever the
    // run took must be back.
    [[noreturn]] void end(int code)
    {
        resume();
        while (ncleanups_ > 0) {
            const Cleanup& c = cleanups_[--ncleanups_];
            call(c.name, kCannotReport);
            c.fn(c.p);
        }
        call(nullptr, nullptr);
        pause();
        const long live = xpfail::live_bytes();
        if (live != 0)
            wrong(std::to_string(live) + " bytes of the run still allocated after its clean-up calls");
        if (settle_.fn != nullptr) {
            const std::string why = settle_.fn(settle_.p, code == kRight);
            if (!why.empty())
                wrong(why);
        }
        finish(code);
    }
    [[noreturn]] void finish(int code)
    {
        const bool hit = xpfail::failed();
        const unsigned long n = xpfail::disarm();
        std::fprintf(stderr, "refused: %s\n", hit ? "yes" : "no");
        if (k_ == 0)
            std::fprintf(stderr, "count %lu\n", n);
        std::fflush(nullptr);
        // No destructors: the peers' threads are simply left behind.
        _exit(code);
    }

    struct Cleanup {
        const char* name;
        void (*fn)(void*);
        void* p;
    };
    static constexpr int kMaxCleanups = 4;
    unsigned long k_;
    bool persistent_;
    const char* own_text_;
    Cleanup cleanups_[kMaxCleanups] = {};
    int ncleanups_ = 0;
    struct {
        std::string (*fn)(void*, bool);
        void* p;
    } settle_ = {nullptr, nullptr};
};

// The C library loads its resolver's configuration at the first name lookup
// and keeps it for the whole process: loaded before counting, as any earlier
// lookup of a program would have, so that it does not read as a leak.
void warm_resolver()
{
    hostent he{}, *found = nullptr;
    char buf[1024];
    int err = 0;
    gethostbyname_r("127.0.0.1", &he, buf, sizeof buf, &found, &err);
}

// A name lookup whose allocation the C library could not make fails as a
// lookup: the clients' own text for that names the failed lookup, errno 0.
const std::string kLookupFailed = R"(xp_connect_tcp\(\) fail : IOERROR_RESOLVE <0=Success>)";
const std::string kLineClientOwnText = "out of memory|IOERROR_RESOLVE:errno=0";

Child in_process(void (*body)(Armed&), const std::string& own_text)
{
    return [body, own_text](unsigned long k, bool persistent) {
        warm_resolver();
        Armed a(k, persistent, own_text.c_str());
        // The body ends the run itself (Armed::done), while its peer and
        // objects are still there for the clean-up calls.
        body(a);
        a.wrong("the scenario returned without ending its run");
    };
}

// The check of a line client's calls (tubrin, farlo): the wanted result goes
// on, another success is a wrong result, and a failure must come with the
// client's error text. A template, not a std::function, so that making it
// allocates nothing while the run is armed.
template <class Result, class Text>
auto result_check(Armed& a, Result success, Result nodata, Text text)
{
    return [&a, success, nodata, text](const char* what, Result got, Result want) {
        if (got == want)
            return;
        if (got == success || got == nodata)
            a.wrong(std::string(what) + " gave " + std::to_string(got) + " for " + std::to_string(want));
        a.reported(what, text());
    };
}

// (b) A GET that is redirected once and answered with a chunked body of
// growing chunks, arriving in pieces that straddle the chunk boundaries and
// large enough that the stored body grows several times.
std::string http_body()
{
    std::string body;
    for (int i = 0; body.size() < 24000; ++i)
        body += "line " + std::to_string(i) + " of the body;\n";
    return body;
}

void http_scenario(Armed& a)
{
    xptest::HttpPeer peer;
    const std::string here = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
    const std::string body = http_body();
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: final\r\n\r\n";
    for (size_t at = 0, len = 16; at < body.size(); at += len, len *= 2) {
        const std::string piece = body.substr(at, len);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        chunked += std::string(size) + (at == 0 ? ";ext=1" : "") + "\r\n" + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    // The port differs from run to run: the requests are compared without it.
    peer.on_request([host = "127.0.0.1:" + std::to_string(peer.port())](const std::string& req) {
        std::string fixed = req;
        for (size_t at; (at = fixed.find(host)) != std::string::npos;)
            fixed.replace(at, host.size(), "127.0.0.1:PORT");
        record_sent(fixed);
    });
    peer.serve({{"HTTP/1.1 302 Found\r\nLocation: " + here + "moved/there?b=2\r\nContent-Length: 0\r\n\r\n", 7},
                {chunked, 997}});
    // The other runs' requests are compared with those of the run without
    // failures: that one's must be the right ones.
    a.settle(
        [](void* p, bool whole) {
            auto* peer = static_cast<xptest::HttpPeer*>(p);
            const std::vector<std::string> got = peer->drain();
            if (!whole)
                return std::string();
            const std::string host = "Host: 127.0.0.1:" + std::to_string(peer->port());
            const char* const lines[] = {"GET /start?a=1 HTTP/1.1", "GET /moved/there?b=2 HTTP/1.1"};
            if (got.size() != 2)
                return std::to_string(got.size()) + " requests sent for 2";
            for (size_t i = 0; i < 2; ++i) {
                const std::vector<std::string> head = xptest::request_lines(got[i]);
                if (head.empty() || head[0] != lines[i] ||
                    std::find(head.begin(), head.end(), host) == head.end() || !xptest::request_body(got[i]).empty())
                    return "request " + std::to_string(i + 1) + " sent as: " + escape(got[i]);
            }
            return std::string();
        },
        &peer);
    const std::string url = here + "start?a=1";

    a.arm();
    // Its contract: it aborts when memory runs out.
    a.call("xp_create_http", kCannotReport);
    xp_http_t* h = xp_create_http(nullptr);
    if (h == nullptr)
        a.reported("xp_create_http", nullptr);
    a.cleanup("xp_destroy_http", [](void* p) { xp_destroy_http(static_cast<xp_http_t*>(p)); }, h);
    a.call("xphttp_set_timeout", kCannotReport);
    xphttp_set_timeout(h, 20000);
    h->auto_redirect.limit = 1;
    a.call("xphttp_get");
    if (!xphttp_get(h, url.c_str(), nullptr))
        a.reported("xphttp_get", h->lasterrmsg);
    a.check([&] {
        const std::string code = h->response.result.code;
        const std::string got = h->response.content
                                    ? std::string(static_cast<const char*>(xpmb_data(h->response.content)),
                                                  xpmb_size(h->response.content))
                                    : "(no body)";
        if (code != "200" || got != body || h->auto_redirect.current != 1)
            return "status " + code + ", " + std::to_string(h->auto_redirect.current) + " redirects, body of " +
                   std::to_string(got.size()) + " bytes (" + std::to_string(body.size()) + " sent)" +
                   (got.size() == body.size() ? " that differ" : "");
        return std::string();
    });
    // A lookup in what the response holds: nothing to allocate, and null
    // only for a header that is not there.
    a.call("xphttp_response_header", kCannotReport);
    const char* kind = xphttp_response_header(h, "X-Kind");
    a.check([&] {
        if (kind == nullptr || std::strcmp(kind, "final") != 0)
            return std::string("header X-Kind: ") + (kind ? kind : "(missing)");
        return std::string();
    });
    a.done();
}

// (c) Parse, decode the references, resolve the namespaces, select.
const char kXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- a catalogue -->\n"
    "<c:catalog xmlns:c=\"urn:cat\" xmlns=\"urn:plain\" xmlns:x=\"urn:extra\" c:version=\"2&amp;3\">\n"
    "  <c:book id=\"b1\" x:lang=\"en&#x20;GB\"><title>Fish &amp; Chips &#8364;</title><price>1.5</price></c:book>\n"
    "  <c:book id=\"b2\"><title>&lt;Tea&gt;</title><![CDATA[raw &amp;]]><?pi data?></c:book>\n"
    "  <note x:id=\"n1\">&quot;q&quot; &apos;a&apos;</note>\n"
    "</c:catalog>\n";

// The XML calls have no error text: their result is the whole report.
void xml_scenario(Armed& a)
{
    std::vector<char> text(kXml, kXml + sizeof kXml);
    a.arm();
    int offset = -1;
    a.call("xp_create_xmltree");
    xp_xmltree_t* tree = xp_create_xmltree(text.data(), 0, &offset);
    if (tree == nullptr) {
        // The document is well formed: only memory can fail it, and the
        // offset is all the report there is.
        if (offset < 0)
            a.wrong("parse failed without an offset");
        a.reported("xp_create_xmltree", nullptr);
    }
    a.cleanup("xp_destroy_xmltree", [](void* p) { xp_destroy_xmltree(static_cast<xp_xmltree_t*>(p)); }, tree);
    a.call("xpxt_unescape", kCannotReport);
    xpxt_unescape(tree);
    a.call("xpxt_enable_ns");
    if (!xpxt_enable_ns(tree))
        a.reported("xpxt_enable_ns", nullptr);
    xp_xmlnode_t* root = tree->root;
    a.call("xp_create_array", kCannotReport);
    xp_array_t* found = xp_create_array(4, nullptr, nullptr);
    a.cleanup("xp_destroy_array", [](void* p) { xp_destroy_array(static_cast<xp_array_t*>(p)); }, found);
    a.call("xpxn_select");
    const int titles = xpxn_select(root, "book/title/text()", found);
    // Running out of memory gives -1 with the array as it was.
    if (titles < 0) {
        if (found->cnt != 0)
            a.wrong("xpxn_select gave -1 and left " + std::to_string(found->cnt) + " nodes");
        a.reported("xpxn_select", nullptr);
    }
    a.call("xpxn_find");
    xp_xmlnode_t* lang = xpxn_find(root, "book/@lang");
    if (lang == nullptr)
        a.reported("xpxn_find", nullptr);
    a.call("xp_create_xpath");
    xp_xpath_t* path = xp_create_xpath("note/text()");
    if (path == nullptr)
        a.reported("xp_create_xpath", nullptr);
    a.cleanup("xp_destroy_xpath", [](void* p) { xp_destroy_xpath(static_cast<xp_xpath_t*>(p)); }, path);
    a.call("xpxp_find");
    xp_xmlnode_t* note = xpxp_find(path, root);
    a.call("xpxn_gen_xpath_str");
    char* where = xpxn_gen_xpath_str(static_cast<xp_xmlnode_t*>(found->items[0]), 1);
    if (where == nullptr)
        a.reported("xpxn_gen_xpath_str", nullptr);
    a.cleanup("free", std::free, where);

    a.check([&] {
        auto str = [](const char* s) { return std::string(s ? s : "(null)"); };
        std::string got = "root " + str(root->text) + " in " + str(root->ns_iri) + "; version " +
                          str(xpxn_attribute_ns(root, "urn:cat", "version")) + "; titles " + std::to_string(titles);
        for (int i = 0; i < found->cnt; ++i)
            got += " [" + str(static_cast<xp_xmlnode_t*>(found->items[i])->text) + "]";
        got += "; lang " + str(lang->text) + "; note " + str(note ? note->text : nullptr) + "; path " + where;
        got += "; title in " + str(static_cast<xp_xmlnode_t*>(found->items[0])->parent->ns_iri);
        const std::string want =
            "root catalog in urn:cat; version 2&3; titles 2 [Fish & Chips \xe2\x82\xac] [<Tea>]; "
            "lang en GB; note \"q\" 'a'; path book/title/text(); title in urn:plain";
        return got == want ? std::string() : "got: " + got + "\nwant: " + want;
    });
    a.done();
}

// (d) A tubrin session against a small in-memory service that keeps items
// in their wire form. The service shows each line it reads as sent.
void tubrin_serve(xptest::PeerConn& c)
{
    std::map<std::string, std::string> items;
    bool bucket = false;
    for (;;) {
        std::string line = c.read_line();
        record_sent(line);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (line == "NEW") {
            bucket = true;
            c.send("200 bk1\n");
            continue;
        }
        const std::string cmd = line.substr(0, 4), rest = line.size() > 4 ? line.substr(4) : "";
        const size_t sp = rest.find(' ');
        const std::string key = rest.substr(0, sp), arg = sp == std::string::npos ? "" : rest.substr(sp + 1);
        if (key != "bk1" || !bucket) {
            c.send("404 \n");
        } else if (cmd == "PUT ") {
            const size_t eq = arg.find('=');
            const std::string k = arg.substr(0, eq), v = eq == std::string::npos ? "" : arg.substr(eq + 1);
            if (v.empty())
                c.send(items.erase(k) ? "200 \n" : "404 \n");
            else
                items[k] = v, c.send("200 \n");
        } else if (cmd == "GET ") {
            auto it = items.find(arg);
            c.send(it == items.end() ? "404 \n" : "200 " + it->second + "\n");
        } else if (cmd == "LST ") {
            std::string out = "200 \n";
            for (const auto& [k, v] : items)
                out += k + "=" + v + "\n";
            c.send(out + "\n");
        } else if (cmd == "EXX ") {
            bucket = false;
            items.clear();
            c.send("200 \n");
        } else {
            c.send("500 unknown\n");
        }
    }
}

// A line peer has seen all once the client has closed its connection.
std::string settle_line_peer(void* p, bool)
{
    return static_cast<xptest::LinePeer*>(p)->wait_idle() ? "" : "the client's connection still open after its clean-up calls";
}

void tubrin_scenario(Armed& a)
{
    xptest::LinePeer peer(tubrin_serve);
    const int port = peer.port();
    a.settle(settle_line_peer, &peer);
    a.arm();
    // Its contract: it aborts when memory runs out.
    a.call("xp_create_tubrin", kCannotReport);
    xp_tubrin_t* tb = xp_create_tubrin("127.0.0.1", port, 4096, 20000);
    if (tb == nullptr)
        a.reported("xp_create_tubrin", nullptr);
    a.cleanup("xp_destroy_tubrin", [](void* p) { xp_destroy_tubrin(static_cast<xp_tubrin_t*>(p)); }, tb);
    auto check = result_check(a, XP_TR_SUCCESS, XP_TR_SUCCESS_NODATA, [&] { return xptb_lasterror(tb); });
    a.call("xptb_connect");
    check("connect", xptb_connect(tb), XP_TR_SUCCESS);
    char* key = nullptr;
    a.call("xptb_new");
    check("new", xptb_new(tb, &key), XP_TR_SUCCESS);
    a.call("xptb_put");
    check("put", xptb_put(tb, "first key", "a value = with #"), XP_TR_SUCCESS);
    check("put", xptb_put(tb, "second", "line\nbreak"), XP_TR_SUCCESS);
    char* value = nullptr;
    a.call("xptb_get");
    check("get", xptb_get(tb, "first key", &value), XP_TR_SUCCESS);
    a.check([&] {
        if (value == nullptr || std::string(value) != "a value = with #")
            return std::string("get gave ") + (value ? value : "(null)");
        return std::string();
    });
    xp_hashtable_t* ht = nullptr;
    // The table it hands out is a public one, made and filled by the
    // public calls, which cannot report: only there may it abort (xpht_put
    // goes on in common_insert, whose frame replaces its own, and the table
    // copies each item with tubrin's tb_strdup).
    a.call("xptb_get_all", "it can report, save inside xp_create_hashtable|xpht_put|common_insert|tb_strdup");
    check("get_all", xptb_get_all(tb, &ht, XP_HASH_SIZE_10), XP_TR_SUCCESS);
    a.cleanup("xp_destroy_hashtable", [](void* p) { xp_destroy_hashtable(static_cast<xp_hashtable_t*>(p)); }, ht);
    a.check([&] {
        std::map<std::string, std::string> all;
        xp_hashenum_t e;
        xp_init_hashenum(&e, ht);
        std::string why;
        while (why.empty() && xphe_next(&e)) {
            const char* k = static_cast<const char*>(xphe_key(&e));
            const char* v = static_cast<const char*>(xphe_data(&e));
            if (k == nullptr || v == nullptr)
                why = std::string("get_all gave an item with a null ") + (k ? "value" : "key");
            else
                all[k] = v;
        }
        xp_close_hashenum(&e);
        if (why.empty() &&
            all != std::map<std::string, std::string>{{"first key", "a value = with #"}, {"second", "line\nbreak"}})
            why = "get_all gave " + std::to_string(all.size()) + " items";
        return why;
    });
    a.call("xptb_del");
    check("del", xptb_del(tb, "second"), XP_TR_SUCCESS);
    a.call("xptb_get");
    check("get", xptb_get(tb, "second", &value), XP_TR_SUCCESS_NODATA);
    a.call("xptb_purge");
    check("purge", xptb_purge(tb), XP_TR_SUCCESS);
    a.call("xptb_disconnect");
    check("disconnect", xptb_disconnect(tb), XP_TR_SUCCESS);
    a.done();
}

// (d) A farlo session: a transaction, a statement without rows, a query
// fetched row by row and one fetched whole. The service shows each line it
// reads as sent, and answers an unexpected one with an error of its own.
void farlo_serve(xptest::PeerConn& c)
{
    for (;;) {
        const std::string line = c.read_line();
        record_sent(line);
        if (line == "TS\n" || line == "CI\n")
            c.send("200 ok\n\n");
        else if (line.rfind("*SELECT one", 0) == 0)
            c.send("200 \napple,5\ncherry,#0\nx#/y,##\n\n");
        else if (line.rfind("*SELECT all", 0) == 0)
            c.send("200 \na,b,c\nd,e\n\n");
        else if (line == "*INSERT fruit pear,#0,a#/b\n")
            c.send("200 \n\n");
        else
            c.send("500 unexpected line\n");
    }
}

void farlo_scenario(Armed& a)
{
    xptest::LinePeer peer(farlo_serve);
    const int port = peer.port();
    a.settle(settle_line_peer, &peer);
    a.arm();
    // Its contract: it aborts when memory runs out.
    a.call("xp_create_farlo", kCannotReport);
    xp_farlo_t* fl = xp_create_farlo("127.0.0.1", port, 1024, 20000);
    if (fl == nullptr)
        a.reported("xp_create_farlo", nullptr);
    a.cleanup("xp_destroy_farlo", [](void* p) { xp_destroy_farlo(static_cast<xp_farlo_t*>(p)); }, fl);
    auto check = result_check(a, XP_FR_SUCCESS, XP_FR_SUCCESS_NODATA, [&] { return xpfl_lasterror(fl); });
    a.call("xpfl_connect");
    check("connect", xpfl_connect(fl), XP_FR_SUCCESS);
    a.call("xpfl_trans_open");
    check("trans_open", xpfl_trans_open(fl), XP_FR_SUCCESS);
    a.call("xpfl_stmt_open");
    check("insert", xpfl_stmt_open(fl, "INSERT fruit", 3, "pear", static_cast<const char*>(nullptr), "a,b"),
          XP_FR_SUCCESS);
    a.call("xpfl_stmt_close");
    check("insert close", xpfl_stmt_close(fl), XP_FR_SUCCESS);
    a.call("xpfl_stmt_open");
    check("select", xpfl_stmt_open(fl, "SELECT one", 0), XP_FR_SUCCESS);
    a.pause();
    std::string rows;
    a.resume();
    for (;;) {
        a.call("xpfl_stmt_fetch");
        const xp_farlo_result_t rc = xpfl_stmt_fetch(fl);
        if (rc == XP_FR_SUCCESS_NODATA)
            break;
        check("fetch", rc, XP_FR_SUCCESS);
        // Lookups in the fetched row: nothing to allocate, and null is a
        // NULL column.
        a.call("xpfl_stmt_get_column_cnt", kCannotReport);
        const int n = xpfl_stmt_get_column_cnt(fl);
        for (int i = 0; i < n; ++i) {
            a.call("xpfl_stmt_get_column", kCannotReport);
            const char* col = xpfl_stmt_get_column(fl, i);
            a.pause();
            rows += std::string(col ? col : "NULL") + (i + 1 < n ? "|" : ";");
            a.resume();
        }
    }
    char** res = nullptr;
    int ncol = 0, nrow = 0;
    a.call("xpfl_stmt_open");
    check("select all", xpfl_stmt_open(fl, "SELECT all", 0), XP_FR_SUCCESS);
    a.call("xpfl_stmt_fetch_all");
    check("fetch_all", xpfl_stmt_fetch_all(fl, &res, &ncol, &nrow), XP_FR_SUCCESS);
    a.check([&] {
        std::string got = rows + " " + std::to_string(nrow) + "x" + std::to_string(ncol) + ":";
        for (int i = 0; i < nrow * ncol; ++i)
            got += std::string(" ") + (res[i] ? res[i] : "NULL");
        return got == "apple|5;cherry|NULL;x,y|#; 2x3: a b c d e NULL" ? std::string() : "rows: " + got;
    });
    a.call("xpfl_stmt_close");
    check("stmt_close", xpfl_stmt_close(fl), XP_FR_SUCCESS);
    a.call("xpfl_trans_commit");
    check("commit", xpfl_trans_commit(fl), XP_FR_SUCCESS);
    a.call("xpfl_disconnect");
    check("disconnect", xpfl_disconnect(fl), XP_FR_SUCCESS);
    a.done();
}

// ---- The example program ------------------------------------------------------------------

#ifdef XP_SWEEP_EXAMPLE
// The example as scripts/example.sh runs it, with the interposer preloaded.
void example_child(unsigned long k, bool persistent)
{
    setenv("LD_PRELOAD", XP_SWEEP_PRELOAD_MODULE, 1);
    setenv("LD_LIBRARY_PATH", XP_SWEEP_LIBDIR, 1);
    setenv("XP_SWEEP_FAIL_AT", std::to_string(k).c_str(), 1);
    setenv("XP_SWEEP_PERSIST", persistent ? "1" : "0", 1);
    setenv("XP_SWEEP_COUNT_FD", "2", 1);
    execl(XP_SWEEP_EXAMPLE, XP_SWEEP_EXAMPLE, static_cast<char*>(nullptr));
    std::perror("exec " XP_SWEEP_EXAMPLE);
    _exit(127);
}

// Its output with the temporary folder's random part made fixed.
std::string example_output(const std::string& out)
{
    static const std::regex dir("/tmp/xp_example_[A-Za-z0-9]{6}");
    return std::regex_replace(out, dir, "/tmp/xp_example_XXXXXX");
}

const char kExampleOutput[] =
    "loaded the SQLite driver\n"
    "connected to /tmp/xp_example_XXXXXX/example.db\n"
    "created table fruit\n"
    "inserted 4 rows in one transaction\n"
    "fruit with at least 3 in stock:\n"
    "  apple      5\n"
    "  cherry    12\n"
    "  damson     3\n"
    "fetched 3 rows\n";

// The example's calls whose interface cannot report running out of memory
// (they return nothing): only inside them is the library's abort its answer.
bool example_cannot_report(const std::string& function)
{
    static const std::regex names("destroy|set_param|modinit|modfini");
    return std::regex_search(function, names);
}

// The example cannot name its calls: the call it made is the outermost frame
// of the library or a plug-in in the stack of the abort.
std::string example_abort_fault(const Run& r)
{
    const AbortNote n = abort_note_of(r);
    if (!n.found)
        return "the out-of-memory abort without the stack of the abort";
    if (!n.refused)
        return "the out-of-memory abort with no allocation refused";
    const std::string resolved = resolve_stack(n.stack);
    std::string outer;
    for (size_t pos = 0; pos < resolved.size();) {
        size_t end = resolved.find('\n', pos);
        if (end == std::string::npos)
            end = resolved.size();
        const std::string line = resolved.substr(pos, end - pos);
        if (line.find("quorvane") != std::string::npos)
            outer = line;
        pos = end + 1;
    }
    // "object(function+0x...) [...]", or for a hidden one "... => function at file:line".
    static const std::regex named(R"(=> (.+?)(?: at |$))"), exported(R"(\(([^+)]+)\+)");
    std::smatch m;
    std::string function;
    if (std::regex_search(outer, m, named) || std::regex_search(outer, m, exported))
        function = m[1].str();
    if (function.empty())
        return "the out-of-memory abort in a call not found in its stack";
    if (example_cannot_report(function))
        return "";
    return "the out-of-memory abort inside " + function + ", which can report";
}

// Success is exit 0 with the whole output; a reported failure is exit 1
// with a message on standard error.
std::string classify_example(const Run& r)
{
    if (oom_abort(r))
        return example_abort_fault(r);
    std::string s = signal_fault(r);
    if (!s.empty())
        return s;
    const int code = WEXITSTATUS(r.status);
    const std::string out = example_output(r.out);
    const size_t first_line = out.find('\n') + 1;
    if (code == 0)
        return out.substr(first_line) == kExampleOutput ? "" : "exit 0 with output other than the example's";
    if (code != 1)
        return "exit code " + std::to_string(code);
    // What it printed before the failure must be right as far as it goes.
    const std::string printed = first_line > 0 ? out.substr(first_line) : "";
    if (std::string(kExampleOutput).compare(0, printed.size(), printed) != 0)
        return "a failure after output other than the example's";
    // The example's own messages, its perror lines included; not the
    // library's logging (its lines begin with the tag) nor the stack dumps.
    // Each carries the failed call's own text for a refused allocation,
    // whichever layer made it (the library's "out of memory", SQLite's, the
    // driver's, the C library's): a text about memory, never "?" nor the
    // text of some other failure. A driver that could not be loaded has no
    // text to give.
    static const std::regex perror_line("^(mkdtemp|/tmp/xp_example_.*/example\\.db): (.*)$");
    static const std::regex failed_line("^[^|].* failed: (.*)$");
    static const std::regex about_memory("[Mm]emory");
    int messages = 0;
    for (size_t pos = 0; pos < r.err.size();) {
        size_t end = r.err.find('\n', pos);
        if (end == std::string::npos)
            end = r.err.size();
        const std::string line = r.err.substr(pos, end - pos);
        pos = end + 1;
        std::smatch m;
        if (line.find("could not be loaded") != std::string::npos) {
            ++messages;
        } else if (std::regex_match(line, m, failed_line) || std::regex_match(line, m, perror_line)) {
            ++messages;
            if (!std::regex_search(m[m.size() - 1].str(), about_memory))
                return "a failure reported with a text other than its own for a refused allocation: " + line;
        }
    }
    if (messages == 0)
        return "exit 1 without a failure message";
    return "";
}
#endif

}  // namespace

TEST(AllocSweep, ExampleOnSqlite)
{
#ifdef XP_SWEEP_EXAMPLE
    sweep({"example on SQLite", example_child, classify_example});
#else
    GTEST_SKIP() << "this build has no example program or no SQLite driver";
#endif
}

TEST(AllocSweep, HttpRedirectThenChunkedBody)
{
    // The client's texts for a refused allocation: "out of memory" alone when
    // even its error area could not be had, else after what it was making;
    // or its text for a failed name lookup.
    sweep({"HTTP GET, redirect, chunked body",
           in_process(http_scenario, "out of memory|[A-Za-z ]+ : out of memory|" + kLookupFailed),
           classify_inprocess, true});
}

TEST(AllocSweep, XmlParseDecodeResolveSelect)
{
    sweep({"XML parse, decode, resolve, select", in_process(xml_scenario, ""), classify_inprocess});
}

TEST(AllocSweep, TubrinSession)
{
    sweep({"tubrin session", in_process(tubrin_scenario, kLineClientOwnText), classify_inprocess, true});
}

TEST(AllocSweep, FarloSession)
{
    sweep({"farlo session", in_process(farlo_scenario, kLineClientOwnText), classify_inprocess, true});
}
