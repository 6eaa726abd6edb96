// Allocation-failure sweep: every scenario runs once to count the
// allocations of its working thread, then once for every k with the k-th of
// them failing (and, in the persistent mode, every later one too), each run
// in a child process of its own. A run must end with the right result
// (checked exactly by the child), a failure the interface reports, or the
// library's "out of memory" abort; a crash, a hang, an escaping exception or a
// wrong result given as success is a fault, reported with the call stack of
// the failed allocation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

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

// ---- Classification ----------------------------------------------------------------

bool oom_abort(const Run& r)
{
    static const std::regex logged(R"(\|ABRT\| \([^)]*\) out of memory)");
    return WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT && std::regex_search(r.err, logged);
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

// The child reports its own verdict by its exit code.
std::string classify_inprocess(const Run& r)
{
    if (oom_abort(r))
        return "";
    std::string s = signal_fault(r);
    if (!s.empty())
        return s;
    const int code = WEXITSTATUS(r.status);
    if (code == kRight || code == kReported)
        return "";
    if (code == kWrong)
        return "wrong result or unreported failure";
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

void sweep(const Scenario& sc)
{
    const auto t0 = std::chrono::steady_clock::now();
    // k = 0 counts only: the run must give the right result.
    auto counted = run_children(sc.child, {0}, false);
    ASSERT_EQ(counted.size(), 1u);
    const Run& first = counted[0];
    ASSERT_EQ(sc.classify(first), "") << describe(sc.name, 0, false, "the run without failures", first);
    ASSERT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == kRight)
        << describe(sc.name, 0, false, "the run without failures did not succeed", first);
    const unsigned long n = count_of(first);
    ASSERT_GT(n, 0u) << "no allocation counted\n" << first.err;

    std::vector<unsigned long> ks;
    for (unsigned long k = 1; k <= n; ++k)
        ks.push_back(k);
    int faults = 0;
    std::map<const Pending*, int> pending_seen;
    for (bool persistent : {false, true}) {
        std::map<std::string, int> tally;
        for (const auto& [k, r] : run_children(sc.child, ks, persistent)) {
            const std::string what = sc.classify(r);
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
                ADD_FAILURE() << report;
                continue;
            }
            tally[oom_abort(r) ? "out-of-memory abort" : WEXITSTATUS(r.status) == kRight ? "right result"
                                                                                          : "reported failure"]++;
        }
        std::string line;
        for (const auto& [what, cnt] : tally)
            line += " " + std::to_string(cnt) + " " + what + ",";
        std::printf("%s, %s: %lu allocations:%s\n", sc.name, persistent ? "persistent" : "single", n,
                    line.c_str());
    }
    for (const Pending& p : kPending)
        if (p.scenario == std::string(sc.name) && pending_seen[&p] == 0)
            std::printf("pending fault no longer seen, its entry can go: %s (%s)\n", p.site, p.note);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: %d faults, %.1f s\n", sc.name, faults, secs);
}

// ---- In-process scenarios -------------------------------------------------------------

// The working thread's side of a run: it arms the interposer around the
// library calls and ends the child with its verdict.
class Armed {
public:
    Armed(unsigned long k, bool persistent) : k_(k), persistent_(persistent) {}
    void arm() { xpfail::arm({.fail_at = k_, .persistent = persistent_, .trace_fd = STDERR_FILENO}); }
    // Checks between calls allocate freely.
    void pause() { xpfail::suspend(); }
    void resume() { xpfail::resume(); }
    // Ends the run: the counting run reports its count.
    [[noreturn]] void finish(int code)
    {
        const unsigned long n = xpfail::disarm();
        if (k_ == 0)
            std::fprintf(stderr, "count %lu\n", n);
        std::fflush(nullptr);
        // No destructors: the peers' threads are simply left behind.
        _exit(code);
    }
    [[noreturn]] void wrong(const std::string& why)
    {
        pause();
        std::fprintf(stderr, "wrong: %s\n", why.c_str());
        finish(kWrong);
    }
    // A failure the interface reported: the error text must say something.
    [[noreturn]] void reported(const char* what, const char* text)
    {
        pause();
        if (text == nullptr || *text == '\0')
            wrong(std::string(what) + " failed without an error text");
        std::fprintf(stderr, "reported: %s: %s\n", what, text);
        finish(kReported);
    }

private:
    unsigned long k_;
    bool persistent_;
};

Child in_process(void (*body)(Armed&))
{
    return [body](unsigned long k, bool persistent) {
        Armed a(k, persistent);
        body(a);
        a.finish(kRight);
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
        if (got == success || got == nodata) {
            a.pause();
            a.wrong(std::string(what) + " gave " + std::to_string(got) + " for " + std::to_string(want));
        }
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
    peer.serve({{"HTTP/1.1 302 Found\r\nLocation: " + here + "moved/there?b=2\r\nContent-Length: 0\r\n\r\n", 7},
                {chunked, 997}});
    const std::string url = here + "start?a=1";

    a.arm();
    xp_http_t* h = xp_create_http(nullptr);
    xphttp_set_timeout(h, 20000);
    h->auto_redirect.limit = 1;
    if (!xphttp_get(h, url.c_str(), nullptr))
        a.reported("xphttp_get", h->lasterrmsg);
    a.pause();
    const std::string code = h->response.result.code;
    const std::string got = h->response.content ? std::string(static_cast<const char*>(xpmb_data(h->response.content)),
                                                              xpmb_size(h->response.content))
                                                : "(no body)";
    if (code != "200" || got != body || h->auto_redirect.current != 1)
        a.wrong("status " + code + ", " + std::to_string(h->auto_redirect.current) + " redirects, body of " +
                std::to_string(got.size()) + " bytes (" + std::to_string(body.size()) + " sent)" +
                (got.size() == body.size() ? " that differ" : ""));
    a.resume();
    const char* kind = xphttp_response_header(h, "X-Kind");
    a.pause();
    if (kind == nullptr || std::strcmp(kind, "final") != 0)
        a.wrong(std::string("header X-Kind: ") + (kind ? kind : "(missing)"));
    a.resume();
    xp_destroy_http(h);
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

void xml_scenario(Armed& a)
{
    std::vector<char> text(kXml, kXml + sizeof kXml);
    a.arm();
    int offset = -1;
    xp_xmltree_t* tree = xp_create_xmltree(text.data(), 0, &offset);
    if (tree == nullptr) {
        a.pause();
        // The document is well formed: only memory can fail it, and the
        // offset is all the report there is.
        if (offset < 0)
            a.wrong("parse failed without an offset");
        a.reported("xp_create_xmltree", "offset set");
    }
    xpxt_unescape(tree);
    if (!xpxt_enable_ns(tree))
        a.reported("xpxt_enable_ns", "false");
    xp_xmlnode_t* root = tree->root;
    xp_array_t* found = xp_create_array(4, nullptr, nullptr);
    const int titles = xpxn_select(root, "book/title/text()", found);
    // Running out of memory gives -1 with the array as it was.
    if (titles < 0) {
        if (found->cnt != 0)
            a.wrong("xpxn_select gave -1 and left " + std::to_string(found->cnt) + " nodes");
        a.reported("xpxn_select", "-1");
    }
    xp_xmlnode_t* lang = xpxn_find(root, "book/@lang");
    if (lang == nullptr)
        a.reported("xpxn_find", "null");
    xp_xpath_t* path = xp_create_xpath("note/text()");
    if (path == nullptr)
        a.reported("xp_create_xpath", "null");
    xp_xmlnode_t* note = xpxp_find(path, root);
    char* where = xpxn_gen_xpath_str(static_cast<xp_xmlnode_t*>(found->items[0]), 1);
    if (where == nullptr)
        a.reported("xpxn_gen_xpath_str", "null");

    a.pause();
    auto str = [](const char* s) { return std::string(s ? s : "(null)"); };
    std::string got = "root " + str(root->text) + " in " + str(root->ns_iri) + "; version " +
                      str(xpxn_attribute_ns(root, "urn:cat", "version")) + "; titles " + std::to_string(titles);
    for (int i = 0; i < found->cnt; ++i)
        got += " [" + str(static_cast<xp_xmlnode_t*>(found->items[i])->text) + "]";
    got += "; lang " + str(lang->text) + "; note " + str(note ? note->text : nullptr) + "; path " + where;
    got += "; title in " + str(static_cast<xp_xmlnode_t*>(found->items[0])->parent->ns_iri);
    const std::string want = "root catalog in urn:cat; version 2&3; titles 2 [Fish & Chips \xe2\x82\xac] [<Tea>]; "
                             "lang en GB; note \"q\" 'a'; path book/title/text(); title in urn:plain";
    if (got != want)
        a.wrong("got: " + got + "\nwant: " + want);
    a.resume();
    std::free(where);
    xp_destroy_xpath(path);
    xp_destroy_array(found);
    xp_destroy_xmltree(tree);
}

// (d) A tubrin session against a small in-memory service that keeps items
// in their wire form.
void tubrin_serve(xptest::PeerConn& c)
{
    std::map<std::string, std::string> items;
    bool bucket = false;
    for (;;) {
        std::string line = c.read_line();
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

void tubrin_scenario(Armed& a)
{
    xptest::LinePeer peer(tubrin_serve);
    const int port = peer.port();
    a.arm();
    xp_tubrin_t* tb = xp_create_tubrin("127.0.0.1", port, 4096, 20000);
    auto check = result_check(a, XP_TR_SUCCESS, XP_TR_SUCCESS_NODATA, [&] { return xptb_lasterror(tb); });
    check("connect", xptb_connect(tb), XP_TR_SUCCESS);
    char* key = nullptr;
    check("new", xptb_new(tb, &key), XP_TR_SUCCESS);
    check("put", xptb_put(tb, "first key", "a value = with #"), XP_TR_SUCCESS);
    check("put", xptb_put(tb, "second", "line\nbreak"), XP_TR_SUCCESS);
    char* value = nullptr;
    check("get", xptb_get(tb, "first key", &value), XP_TR_SUCCESS);
    a.pause();
    if (value == nullptr || std::string(value) != "a value = with #")
        a.wrong(std::string("get gave ") + (value ? value : "(null)"));
    a.resume();
    xp_hashtable_t* ht = nullptr;
    check("get_all", xptb_get_all(tb, &ht, XP_HASH_SIZE_10), XP_TR_SUCCESS);
    a.pause();
    std::map<std::string, std::string> all;
    xp_hashenum_t e;
    xp_init_hashenum(&e, ht);
    while (xphe_next(&e)) {
        const char* k = static_cast<const char*>(xphe_key(&e));
        const char* v = static_cast<const char*>(xphe_data(&e));
        if (k == nullptr || v == nullptr)
            a.wrong(std::string("get_all gave an item with a null ") + (k ? "value" : "key"));
        all[k] = v;
    }
    xp_close_hashenum(&e);
    if (all != std::map<std::string, std::string>{{"first key", "a value = with #"}, {"second", "line\nbreak"}})
        a.wrong("get_all gave " + std::to_string(all.size()) + " items");
    a.resume();
    xp_destroy_hashtable(ht);
    check("del", xptb_del(tb, "second"), XP_TR_SUCCESS);
    check("get", xptb_get(tb, "second", &value), XP_TR_SUCCESS_NODATA);
    check("purge", xptb_purge(tb), XP_TR_SUCCESS);
    check("disconnect", xptb_disconnect(tb), XP_TR_SUCCESS);
    xp_destroy_tubrin(tb);
}

// (d) A farlo session: a transaction, a statement without rows, a query
// fetched row by row and one fetched whole.
void farlo_serve(xptest::PeerConn& c)
{
    for (;;) {
        const std::string line = c.read_line();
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
    a.arm();
    xp_farlo_t* fl = xp_create_farlo("127.0.0.1", port, 1024, 20000);
    auto check = result_check(a, XP_FR_SUCCESS, XP_FR_SUCCESS_NODATA, [&] { return xpfl_lasterror(fl); });
    check("connect", xpfl_connect(fl), XP_FR_SUCCESS);
    check("trans_open", xpfl_trans_open(fl), XP_FR_SUCCESS);
    check("insert", xpfl_stmt_open(fl, "INSERT fruit", 3, "pear", static_cast<const char*>(nullptr), "a,b"),
          XP_FR_SUCCESS);
    check("insert close", xpfl_stmt_close(fl), XP_FR_SUCCESS);
    check("select", xpfl_stmt_open(fl, "SELECT one", 0), XP_FR_SUCCESS);
    std::string rows;
    for (;;) {
        const xp_farlo_result_t rc = xpfl_stmt_fetch(fl);
        if (rc == XP_FR_SUCCESS_NODATA)
            break;
        check("fetch", rc, XP_FR_SUCCESS);
        const int n = xpfl_stmt_get_column_cnt(fl);
        for (int i = 0; i < n; ++i) {
            const char* col = xpfl_stmt_get_column(fl, i);
            a.pause();
            rows += std::string(col ? col : "NULL") + (i + 1 < n ? "|" : ";");
            a.resume();
        }
    }
    char** res = nullptr;
    int ncol = 0, nrow = 0;
    check("select all", xpfl_stmt_open(fl, "SELECT all", 0), XP_FR_SUCCESS);
    check("fetch_all", xpfl_stmt_fetch_all(fl, &res, &ncol, &nrow), XP_FR_SUCCESS);
    a.pause();
    rows += " " + std::to_string(nrow) + "x" + std::to_string(ncol) + ":";
    for (int i = 0; i < nrow * ncol; ++i)
        rows += std::string(" ") + (res[i] ? res[i] : "NULL");
    if (rows != "apple|5;cherry|NULL;x,y|#; 2x3: a b c d e NULL")
        a.wrong("rows: " + rows);
    a.resume();
    check("stmt_close", xpfl_stmt_close(fl), XP_FR_SUCCESS);
    check("commit", xpfl_trans_commit(fl), XP_FR_SUCCESS);
    check("disconnect", xpfl_disconnect(fl), XP_FR_SUCCESS);
    xp_destroy_farlo(fl);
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

// Success is exit 0 with the whole output; a reported failure is exit 1
// with a message on standard error.
std::string classify_example(const Run& r)
{
    if (oom_abort(r))
        return "";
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
    // driver's logging nor the stack dump.
    static const std::regex perror_line("^(mkdtemp|/tmp/xp_example_.*/example\\.db): ");
    std::string messages;
    for (size_t pos = 0; pos < r.err.size();) {
        size_t end = r.err.find('\n', pos);
        if (end == std::string::npos)
            end = r.err.size();
        const std::string line = r.err.substr(pos, end - pos);
        pos = end + 1;
        if (line.find(" failed: ") != std::string::npos || line.find("could not be loaded") != std::string::npos ||
            std::regex_search(line, perror_line))
            messages += line + "\n";
    }
    if (messages.empty())
        return "exit 1 without a failure message";
    if (messages.find("failed: ?\n") != std::string::npos)
        return "a failure reported without its error text";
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
    sweep({"HTTP GET, redirect, chunked body", in_process(http_scenario), classify_inprocess});
}

TEST(AllocSweep, XmlParseDecodeResolveSelect)
{
    sweep({"XML parse, decode, resolve, select", in_process(xml_scenario), classify_inprocess});
}

TEST(AllocSweep, TubrinSession)
{
    sweep({"tubrin session", in_process(tubrin_scenario), classify_inprocess});
}

TEST(AllocSweep, FarloSession)
{
    sweep({"farlo session", in_process(farlo_scenario), classify_inprocess});
}
