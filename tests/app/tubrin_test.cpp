// The tubrin client against real peers on loopback: scripted peers for exact
// request bytes and awkward replies, and a strict in-memory service that
// records a violation for any line the client should never send.
#include "app/tubrin.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "io/sockutil.h"
#include "support/line_peer.h"
#include "support/watchdog.h"

#if !defined(_WIN32)
#include <netinet/in.h>
#include <poll.h>

#include "io/ioutil.h"
#include "support/scoped_value.h"
#include "support/signal_storm.h"
#endif

// The library's allocations are failed through xp_failmalloc, on the arming
// thread only, so the peer's thread goes on as usual. Sanitizers bring their
// own allocator, and their builds go without it.
#if defined(XP_FAILMALLOC)
#include "sweep/failmalloc.h"
#endif

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using xptest::LinePeer;
using xptest::PeerConn;
using xptest::Watchdog;

// ---- The strict service ------------------------------------------------------

bool raw_key_ok(const std::string& k)
{
    // A raw bucket key is 1 to 7 bytes, so "abcdefgh" is refused while keys NEW hands out, such as
    // "b12", pass.
    if (k.empty() || k.size() > 7)
        return false;
    // Bytes are read unsigned, so 0x80 and up pass; only bytes under 0x20, DEL, and the space, "#"
    // and "=" separators are refused.
    for (unsigned char c : k)
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '#' || c == '=')
            return false;
    return true;
}

// An escaped item key or value: no byte that ends a field or the line, and
// every "#" starts one of the five escapes.
bool escaped_ok(const std::string& s)
{
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == ' ' || c == '=' || c == '\n' || c == '\r')
            return false;
        if (c == '#') {
            // A "#" that is the last byte, or that is followed by a byte outside the five escape
            // letters, fails; "a#_b" passes but "a#0" and "a#" do not.
            if (i + 1 == s.size() || std::string("#nr_>").find(s[i + 1]) == std::string::npos)
                return false;
            // Skipping the escape's second byte makes "##" one escape, so in "###" the third "#"
            // starts a new escape, finds no byte after it, and fails.
            ++i;
        }
    }
    return true;
}

// Keeps items in their wire (escaped) form and hands them back that way, in
// GET replies as in lists. Serves any number of connections; replies whole,
// or byte by byte when asked.
class TubrinService {
public:
    // The peer is built last among the members, so the buckets, lock and logs already exist when
    // its threads start calling serve.
    explicit TubrinService(bool bytewise = false)
        : bytewise_(bytewise), peer_([this](PeerConn& c) { serve(c); })
    {
    }
    int port() const { return peer_.port(); }
    LinePeer& peer() { return peer_; }
    // Copies under the lock, so the test thread can read while peer threads are still appending.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> l(m_);
        return lines_;
    }
    std::vector<std::string> violations() const
    {
        std::lock_guard<std::mutex> l(m_);
        return violations_;
    }
    // operator[] creates the bucket if absent and clear() empties an existing one, so calling this
    // before each case starts from an empty "bk".
    void add_bucket(const std::string& key)
    {
        std::lock_guard<std::mutex> l(m_);
        buckets_[key].clear();
    }

private:
    void reply(PeerConn& c, const std::string& s) { bytewise_ ? c.send_bytewise(s) : c.send(s); }
    // Every line is logged before it is judged, even a bad one; the whole request runs under the
    // lock, so connections on other threads see consistent buckets.
    std::string handle(const std::string& line)
    {
        std::lock_guard<std::mutex> l(m_);
        lines_.push_back(line);
        auto bad = [&] {
            violations_.push_back(line);
            return std::string("500 bad request\n");
        };
        // Every request ends in one LF and has no CR, and the shortest, "NEW\n", is 4 bytes;
        // anything else is a violation.
        if (line.size() < 4 || line.back() != '\n' || line.find('\r') != std::string::npos)
            return bad();
        const std::string body = line.substr(0, line.size() - 1);
        // Keys count up across all connections, giving "b1", "b2" and so on.
        if (body == "NEW") {
            std::string key = "b" + std::to_string(++next_);
            buckets_[key];
            return "200 " + key + "\n";
        }
        // The command is the first 4 bytes, space included: "PUT bk k=v" gives cmd "PUT ", key
        // "bk" and arg "k=v".
        const std::string cmd = body.substr(0, 4);
        const std::string rest = body.substr(4);
        const size_t sp = rest.find(' ');
        const std::string key = rest.substr(0, sp);
        const std::string arg = sp == std::string::npos ? std::string() : rest.substr(sp + 1);
        // The bucket key is judged raw, unescaped, for every command but NEW.
        if (!raw_key_ok(key))
            return bad();
        auto b = buckets_.find(key);
        // LST and EXX take no argument, so a space after their key counts as a violation.
        if (cmd == "LST " || cmd == "EXX ") {
            if (sp != std::string::npos)
                return bad();
            // An unknown bucket is a proper 404 reply, not a violation.
            if (b == buckets_.end())
                return "404 \n";
            if (cmd == "EXX ") {
                buckets_.erase(b);
                return "200 \n";
            }
            // A list is "200 \n", one "k=v\n" line per item in escaped form and map order, then an
            // empty line; bucket {a: 1} gives "200 \na=1\n\n".
            std::string out = "200 \n";
            for (auto& [k, v] : b->second)
                out += k + "=" + v + "\n";
            return out + "\n";
        }
        // GET and PUT both need an argument after the key.
        if (sp == std::string::npos)
            return bad();
        if (cmd == "GET ") {
            if (!escaped_ok(arg))
                return bad();
            if (b == buckets_.end() || !b->second.count(arg))
                return "404 \n";
            // The value goes back in its escaped form, so the client must unescape it.
            return "200 " + b->second[arg] + "\n";
        }
        if (cmd == "PUT ") {
            // Escaped keys cannot hold "=", so the first one splits: "k=a#>b" gives key "k" and
            // value "a#>b".
            const size_t eq = arg.find('=');
            if (eq == std::string::npos)
                return bad();
            const std::string k = arg.substr(0, eq), v = arg.substr(eq + 1);
            if (!escaped_ok(k) || !escaped_ok(v))
                return bad();
            if (b == buckets_.end())
                return "404 \n";
            // An empty value deletes, which is how the client's delete arrives; deleting an absent
            // item answers 404.
            if (v.empty())
                return b->second.erase(k) ? "200 \n" : "404 \n";
            b->second[k] = v;
            return "200 \n";
        }
        return bad();
    }
    void serve(PeerConn& c)
    {
        for (;;)
            reply(c, handle(c.read_line()));
    }

    // Set once at construction and read by every connection's thread without the lock; nothing
    // changes it later.
    bool bytewise_;
    mutable std::mutex m_;
    std::vector<std::string> lines_, violations_;
    // Bucket key, then item key, then value, all kept in wire form.
    std::map<std::string, std::map<std::string, std::string>> buckets_;
    int next_ = 0;
    LinePeer peer_;  // last: its threads use the members above
};

// Waits that are not under test get seconds: a loaded machine may keep a
// peer thread from answering for a while.
constexpr int kPatient = 10000;

// Owns one client context and destroys it on scope exit; the conversion lets a Client go straight
// into the xptb_ calls.
struct Client {
    // Tests pass a small bufsz, such as 32, to make a reply outgrow the reader.
    explicit Client(int port, int bufsz = 4096, int timeout = kPatient)
        : tb(xp_create_tubrin("127.0.0.1", port, bufsz, timeout))
    {
    }
    ~Client() { xp_destroy_tubrin(tb); }
    xp_tubrin_t* tb;
    operator xp_tubrin_t*() const { return tb; }
};

// A peer that answers every request line with the reply its command maps
// to, and records what it was sent.
LinePeer canned(std::map<std::string, std::string> replies)
{
    // The map is captured by value, so the peer thread keeps its own copy; replies are keyed by a
    // request's first 3 bytes, so "LST bk\n" looks up "LST", and unlisted commands get "200 \n".
    return LinePeer([replies](PeerConn& c) {
        for (;;) {
            const std::string line = c.read_line();
            auto it = replies.find(line.substr(0, 3));
            c.send(it != replies.end() ? it->second : "200 \n");
        }
    });
}

// Keys and data are read as C strings, so each half compares only up to its first NUL byte.
std::map<std::string, std::string> table_of(xp_hashtable_t* ht)
{
    std::map<std::string, std::string> m;
    xp_hashenum_t e;
    xp_init_hashenum(&e, ht);
    while (xphe_next(&e))
        m[static_cast<const char*>(xphe_key(&e))] = static_cast<const char*>(xphe_data(&e));
    xp_close_hashenum(&e);
    return m;
}

// ---- Request bytes -------------------------------------------------------------

TEST(TubrinTest, RequestLinesByteForByte)
{
    Watchdog wd;
    // NEW's reply names the bucket bk1, which every later line carries; LST gets an empty list.
    LinePeer peer = canned({{"NEW", "200 bk1\n"}, {"LST", "200 \n\n"}});
    Client c(peer.port());
    ASSERT_EQ(xptb_connect(c), XP_TR_SUCCESS);
    char* key = nullptr;
    // No bind follows, yet the later lines name bk1, so a successful new also binds.
    ASSERT_EQ(xptb_new(c, &key), XP_TR_SUCCESS);
    EXPECT_STREQ(key, "bk1");

    struct Case {
        const char* itemkey;
        const char* value;
        const char* line;
    };
    // Space is sent as "#_", "=" as "#>", "#" as "##", CR as "#r" and LF as "#n"; other bytes,
    // 0x80 and up or low control bytes alike, go raw, and a null value sends the same "k=" as an
    // empty one.
    const Case puts[] = {
        {"k", "a b=c#d", "PUT bk1 k=a#_b#>c##d\n"},
        {"k", nullptr, "PUT bk1 k=\n"},
        {"k", "", "PUT bk1 k=\n"},
        {"CR\rLF\n", "x\r\ny", "PUT bk1 CR#rLF#n=x#r#ny\n"},
        {"a=b c", "##", "PUT bk1 a#>b#_c=####\n"},
        {"", "v", "PUT bk1 =v\n"},
        {"\x80\xff", "\x01\x7f", "PUT bk1 \x80\xff=\x01\x7f\n"},
    };
    std::string expected = "NEW\n";
    for (const Case& p : puts) {
        EXPECT_EQ(xptb_put(c, p.itemkey, p.value), XP_TR_SUCCESS) << p.line;
        expected += p.line;
    }
    // A delete is a PUT with an empty value, and its key is escaped like any other.
    EXPECT_EQ(xptb_del(c, "gone now"), XP_TR_SUCCESS);
    expected += "PUT bk1 gone#_now=\n";
    char* v = nullptr;
    EXPECT_EQ(xptb_get(c, "x y#", &v), XP_TR_SUCCESS);
    expected += "GET bk1 x#_y##\n";
    xp_hashtable_t* ht = nullptr;
    EXPECT_EQ(xptb_get_all(c, &ht, XP_HASH_SIZE_10), XP_TR_SUCCESS);
    xp_destroy_hashtable(ht);
    expected += "LST bk1\n";
    EXPECT_EQ(xptb_purge(c), XP_TR_SUCCESS);
    expected += "EXX bk1\n";
    EXPECT_EQ(xptb_disconnect(c), XP_TR_SUCCESS);
    // received(0) is the first connection's bytes, so one connection carried every request;
    // wait_idle comes first so all of them have arrived.
    ASSERT_TRUE(peer.wait_idle());
    EXPECT_EQ(peer.received(0), expected);
}

// ---- Round trips through the strict service ---------------------------------------

TEST(TubrinTest, AwkwardItemsRoundTrip)
{
    Watchdog wd;
    // Byte-wise replies make the client gather each reply line over many reads.
    for (bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "byte-wise replies" : "whole replies");
        TubrinService svc(bytewise);
        Client c(svc.port());
        ASSERT_EQ(xptb_connect(c), XP_TR_SUCCESS);
        char* key = nullptr;
        ASSERT_EQ(xptb_new(c, &key), XP_TR_SUCCESS);
        // The service hands items back escaped, so each of these must unescape exactly; "#0", for
        // one, is sent as "##0" and must not come back as an escape.
        const std::map<std::string, std::string> items = {
            {"space key", "a b"}, {"eq=", "x=y=z"},  {"#", "##"},     {"cr", "a\rb\r"},
            {"lf", "\nline\n"},   {"k#n", "#n#r#_"}, {"#0", "tail#"}, {"hi", "\x80\xfe\x01"},
        };
        for (auto& [k, v] : items)
            ASSERT_EQ(xptb_put(c, k.c_str(), v.c_str()), XP_TR_SUCCESS) << k;
        for (auto& [k, v] : items) {
            char* got = nullptr;
            ASSERT_EQ(xptb_get(c, k.c_str(), &got), XP_TR_SUCCESS) << k;
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got), v) << k;
        }
        xp_hashtable_t* ht = nullptr;
        ASSERT_EQ(xptb_get_all(c, &ht, XP_HASH_SIZE_10), XP_TR_SUCCESS);
        // The list unescapes keys and values the same way GET does.
        EXPECT_EQ(table_of(ht), items);
        xp_destroy_hashtable(ht);

        // Null and empty values delete; a deleted item reads as 404.
        EXPECT_EQ(xptb_put(c, "lf", nullptr), XP_TR_SUCCESS);
        // After the delete, GET must answer 404: NODATA, with the out pointer, preset to 1,
        // written to null.
        EXPECT_EQ(xptb_put(c, "cr", ""), XP_TR_SUCCESS);
        char* got = reinterpret_cast<char*>(1);
        EXPECT_EQ(xptb_get(c, "lf", &got), XP_TR_SUCCESS_NODATA);
        EXPECT_EQ(got, nullptr);
        // Deleting an item already gone gets 404 from the service, which the client reports as
        // NODATA.
        EXPECT_EQ(xptb_del(c, "lf"), XP_TR_SUCCESS_NODATA);
        EXPECT_EQ(xptb_purge(c), XP_TR_SUCCESS);
        EXPECT_EQ(xptb_disconnect(c), XP_TR_SUCCESS);
        ASSERT_TRUE(svc.peer().wait_idle());
        // The text after << is built only when the expectation fails, so front() is reached only
        // when the list holds something.
        EXPECT_TRUE(svc.violations().empty()) << svc.violations().front();
    }
}

// ---- Replies -----------------------------------------------------------------------

TEST(TubrinTest, ReplyForms)
{
    Watchdog wd;
    struct Case {
        const char* what;
        std::string reply;
        std::function<void(xp_tubrin_t*)> check;
    };
    // The out pointer starts at a local "untouched" text; want "untouched" checks that an error
    // leaves it alone, and want null checks it was written to null.
    auto get = [](const char* want, xp_tubrin_result_t rc) {
        return [=](xp_tubrin_t* tb) {
            char sentinel[] = "untouched";
            char* v = sentinel;
            EXPECT_EQ(xptb_get(tb, "k", &v), rc);
            if (want == nullptr)
                EXPECT_EQ(v, nullptr);
            else
                EXPECT_STREQ(v, want);
        };
    };
    auto list = [](std::map<std::string, std::string> want) {
        return [=](xp_tubrin_t* tb) {
            xp_hashtable_t* ht = nullptr;
            ASSERT_EQ(xptb_get_all(tb, &ht, XP_HASH_SIZE_10), XP_TR_SUCCESS);
            EXPECT_EQ(table_of(ht), want);
            xp_destroy_hashtable(ht);
        };
    };
    // A trailing CR is dropped, "#0" ends the value, "200 \n" reads as null but "200 \0v" as empty
    // text, 404 is NODATA, and any other code, or "200" with no space, is a server error; in lists
    // "e=" gives empty text and "=f" an empty key, the repeated key "a" is expected to hold "1",
    // and unknown escapes and a trailing "#" stay as they are.
    const Case cases[] = {
        {"get value", "200 v#_w#>x\n", get("v w=x", XP_TR_SUCCESS)},
        {"get with CR LF", "200 v\r\n", get("v", XP_TR_SUCCESS)},
        {"get #0 ends the text", "200 v#0w\n", get("v", XP_TR_SUCCESS)},
        {"get empty is null", "200 \n", get(nullptr, XP_TR_SUCCESS)},
        {"get NUL-led value is no null", "200 \0v\n"s, get("", XP_TR_SUCCESS)},
        {"get 404", "404 none\n", get(nullptr, XP_TR_SUCCESS_NODATA)},
        {"get other", "500 broken\n", get("untouched", XP_TR_SERVERERROR)},
        {"get bare 200", "200\n", get("untouched", XP_TR_SERVERERROR)},
        {"empty list", "200 \n\n", list({})},
        {"list", "200 \nk#_1=v#0w\na=1\na=2\ne=\n=f\n\n", list({{"k 1", "v"}, {"a", "1"}, {"e", ""}, {"", "f"}})},
        {"list keeps # and value =", "200 \n#x#=a=b\n\n", list({{"#x#", "a=b"}})},
        // A NUL byte ends neither the list nor the search for "="; each half
        // reads as the C text before its first NUL.
        {"list with NUL bytes", "200 \nb=1\n\0=v\nk\0x=w\nz=\0y\nc=2\n\n"s,
         list({{"b", "1"}, {"", "v"}, {"k", "w"}, {"z", ""}, {"c", "2"}})},
        {"list 404",
         "404 \n",
         [](xp_tubrin_t* tb) {
             xp_hashtable_t* ht = reinterpret_cast<xp_hashtable_t*>(1);
             EXPECT_EQ(xptb_get_all(tb, &ht, XP_HASH_SIZE_10), XP_TR_SUCCESS_NODATA);
             EXPECT_EQ(ht, nullptr);
         }},
        {"put 404", "404 \n", [](xp_tubrin_t* tb) { EXPECT_EQ(xptb_put(tb, "k", "v"), XP_TR_SUCCESS_NODATA); }},
        {"put other", "4040\n", [](xp_tubrin_t* tb) { EXPECT_EQ(xptb_put(tb, "k", "v"), XP_TR_SERVERERROR); }},
        {"new 404 is an error",
         "404 \n",
         [](xp_tubrin_t* tb) {
             char* k = nullptr;
             EXPECT_EQ(xptb_new(tb, &k), XP_TR_SERVERERROR);
             EXPECT_STREQ(xptb_lasterror(tb), "404 ");
         }},
        {"new long key is cut",
         "200 abcdefghij\n",
         [](xp_tubrin_t* tb) {
             char* k = nullptr;
             EXPECT_EQ(xptb_new(tb, &k), XP_TR_SUCCESS);
             EXPECT_STREQ(k, "abcdefg");
             EXPECT_EQ(k, tb->rawskey);
         }},
        {"new unusable key",
         "200 a b\n",
         [](xp_tubrin_t* tb) {
             char* k = nullptr;
             EXPECT_EQ(xptb_new(tb, &k), XP_TR_SERVERERROR);
             EXPECT_EQ(k, nullptr);
             EXPECT_STREQ(xptb_lasterror(tb), "200 a b");
         }},
        {"purge 200 unbinds",
         "200 \n",
         [](xp_tubrin_t* tb) {
             EXPECT_EQ(xptb_purge(tb), XP_TR_SUCCESS);
             EXPECT_EQ(tb->status, XP_TR_CONNECTED);
         }},
        {"purge 404 unbinds",
         "404 \n",
         [](xp_tubrin_t* tb) {
             EXPECT_EQ(xptb_purge(tb), XP_TR_SUCCESS_NODATA);
             EXPECT_EQ(tb->status, XP_TR_CONNECTED);
             EXPECT_EQ(xptb_put(tb, "k", "v"), XP_TR_APICALLERROR);
         }},
        {"purge other stays bound",
         "500 no\n",
         [](xp_tubrin_t* tb) {
             EXPECT_EQ(xptb_purge(tb), XP_TR_SERVERERROR);
             EXPECT_STREQ(xptb_lasterror(tb), "500 no");
             EXPECT_EQ(tb->status, XP_TR_CONNECTED | XP_TR_BOUND);
         }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string reply = tc.reply;
        // The peer reads one request, sends the reply a byte at a time, then keeps reading so the
        // connection stays open while the client reads.
        LinePeer peer([reply](PeerConn& c) {
            c.read_line();
            c.send_bytewise(reply);
            c.read_to_end();
        });
        Client c(peer.port());
        ASSERT_EQ(xptb_connect(c), XP_TR_SUCCESS);
        // The new cases run from a plain connection; every other call needs a bucket, so those
        // cases bind "bk" first.
        if (std::string(tc.what).rfind("new", 0) != 0)
            xptb_bind(c, "bk");
        tc.check(c);
    }
}

// ---- States --------------------------------------------------------------------------

enum class St { None, Connected, BoundOnly, Both };
// St's order matches the index into Case::in: None 0, Connected 1, BoundOnly 2, Both 3.
enum class Call { Connect, Disconnect, Bind, New, Put, Del, Get, GetAll, Purge };

TEST(TubrinTest, EveryCallInEveryState)
{
    Watchdog wd;
    TubrinService svc;
    svc.add_bucket("bk");
    struct Case {
        Call call;
        xp_tubrin_result_t in[4];  // result in None, Connected, BoundOnly, Both
        const char* line;           // what an allowed call sends
    };
    // Short names keep each row of the table on one line.
    constexpr auto A = XP_TR_APICALLERROR;
    constexpr auto S = XP_TR_SUCCESS;
    constexpr auto N = XP_TR_SUCCESS_NODATA;
    // Connect needs no connection and disconnect needs one, bind is always allowed, new needs only
    // a connection, and data calls need both; Del and Get give NODATA because "bk" is empty at
    // each case, so "k" is not there.
    const Case cases[] = {
        {Call::Connect, {S, A, S, A}, ""},
        {Call::Disconnect, {A, S, A, S}, ""},
        {Call::Bind, {S, S, S, S}, ""},
        {Call::New, {A, S, A, S}, "NEW\n"},
        {Call::Put, {A, A, A, S}, "PUT bk k=v\n"},
        {Call::Del, {A, A, A, N}, "PUT bk k=\n"},
        {Call::Get, {A, A, A, N}, "GET bk k\n"},
        {Call::GetAll, {A, A, A, S}, "LST bk\n"},
        {Call::Purge, {A, A, A, S}, "EXX bk\n"},
    };
    std::vector<std::string> expected;
    for (const Case& tc : cases) {
        for (St st : {St::None, St::Connected, St::BoundOnly, St::Both}) {
            // The trace reads call times ten plus state, so Get in BoundOnly shows 62.
            SCOPED_TRACE(static_cast<int>(tc.call) * 10 + static_cast<int>(st));
            svc.add_bucket("bk");  // a purge in an earlier case dropped it
            // A fresh client per case means a fresh connection, so no state carries over between
            // cases.
            Client c(svc.port());
            if (st == St::Connected || st == St::Both) {
                ASSERT_EQ(xptb_connect(c), S);
            }
            if (st == St::BoundOnly || st == St::Both)
                xptb_bind(c, "bk");
            const xp_tubrin_result_t want = tc.in[static_cast<int>(st)];
            xp_tubrin_result_t rc = S;
            char* out = nullptr;
            xp_hashtable_t* ht = nullptr;
            switch (tc.call) {
            case Call::Connect: rc = xptb_connect(c); break;
            case Call::Disconnect: rc = xptb_disconnect(c); break;
            case Call::Bind: xptb_bind(c, "bk"); break;
            case Call::New: rc = xptb_new(c, &out); break;
            case Call::Put: rc = xptb_put(c, "k", "v"); break;
            case Call::Del: rc = xptb_del(c, "k"); break;
            case Call::Get: rc = xptb_get(c, "k", &out); break;
            case Call::GetAll: rc = xptb_get_all(c, &ht, XP_HASH_SIZE_10); break;
            case Call::Purge: rc = xptb_purge(c); break;
            }
            if (ht)
                xp_destroy_hashtable(ht);
            EXPECT_EQ(rc, want);
            // A refused call leaves the error text at "NO ERROR" and sends nothing, so only
            // allowed calls with a line add to what the service must log.
            if (rc == XP_TR_APICALLERROR)
                EXPECT_STREQ(xptb_lasterror(c), "NO ERROR");
            else if (*tc.line)
                expected.push_back(tc.line);
            // The bits after the call.
            if (tc.call == Call::Bind) {
                // Bind sets the bound bit in every state.
                EXPECT_TRUE(c.tb->status & XP_TR_BOUND);
            }
            // Connecting keeps a binding made before it.
            if (tc.call == Call::Connect && st == St::BoundOnly) {
                EXPECT_EQ(c.tb->status, XP_TR_CONNECTED | XP_TR_BOUND);
            }
            // A successful disconnect clears the binding too, leaving status 0.
            if (tc.call == Call::Disconnect && rc == S) {
                EXPECT_EQ(c.tb->status, 0);
            }
        }
    }
    ASSERT_TRUE(svc.peer().wait_idle());
    // Calls run one after another on this thread, each waiting for its reply, so the logged lines
    // must match in order.
    EXPECT_EQ(svc.lines(), expected);
    EXPECT_TRUE(svc.violations().empty());
}

// ---- A reply not read to its end closes the connection --------------------------

// After the failure: not connected, still bound, every request refused
// without sending; a new connection serves the next request correctly.
void expect_dropped_then_recovers(xp_tubrin_t* tb, LinePeer& peer, int conns_before)
{
    // The failure dropped the connection but kept the binding, so requests and even disconnect are
    // refused without sending until connect runs again.
    EXPECT_EQ(tb->status, XP_TR_BOUND);
    char* v = nullptr;
    EXPECT_EQ(xptb_get(tb, "k", &v), XP_TR_APICALLERROR);
    EXPECT_EQ(xptb_put(tb, "k", "v"), XP_TR_APICALLERROR);
    EXPECT_EQ(xptb_disconnect(tb), XP_TR_APICALLERROR);
    ASSERT_EQ(xptb_connect(tb), XP_TR_SUCCESS);
    ASSERT_EQ(xptb_get(tb, "k", &v), XP_TR_SUCCESS);
    EXPECT_STREQ(v, "fresh");
    // A reconnect opens exactly one new connection, and its GET reads "fresh", so nothing from the
    // failed connection is read again.
    EXPECT_EQ(peer.connections(), conns_before + 1);
}

// First connection: the failure script; later ones answer GET with "fresh".
LinePeer failing_then_fresh(std::function<void(PeerConn&)> first, int rcvbuf = 0)
{
    // Connection 0 runs the failure script; every later connection answers each line with "200
    // fresh\n"; rcvbuf goes to the peer as given.
    return LinePeer(
        [first](PeerConn& c) {
            if (c.index() == 0)
                return first(c);
            for (;;) {
                c.read_line();
                c.send("200 fresh\n");
            }
        },
        rcvbuf);
}

TEST(TubrinTest, PeerClosingMidReply)
{
    Watchdog wd;
    LinePeer peer = failing_then_fresh([](PeerConn& c) {
        c.read_line();
        // An unfinished reply line followed by a close is end of stream in the middle of a reply.
        c.send("200 stal");
        c.close();
    });
    Client c(peer.port());
    ASSERT_EQ(xptb_connect(c), XP_TR_SUCCESS);
    xptb_bind(c, "bk");
    char* v = nullptr;
    EXPECT_EQ(xptb_get(c, "k", &v), XP_TR_NETERROR);
    EXPECT_EQ(std::string(xptb_lasterror(c)).rfind("IOERROR_EOF:errno=", 0), 0u) << xptb_lasterror(c);
    expect_dropped_then_recovers(c, peer, 1);
}

TEST(TubrinTest, ReplyLongerThanTheReader)
{
    Watchdog wd;
    LinePeer peer = failing_then_fresh([](PeerConn& c) {
        c.read_line();
        // The first line is 104 bytes against a 32-byte reader; the second line must never be read
        // as the next GET's reply, which the recovery's "fresh" shows.
        c.send("200 " + std::string(100, 'x') + "\n200 stale\n");
        c.read_to_end();
    });
    Client c(peer.port(), 32);
    ASSERT_EQ(xptb_connect(c), XP_TR_SUCCESS);
    xptb_bind(c, "bk");
    char* v = nullptr;
    EXPECT_EQ(xptb_get(c, "k", &v), XP_TR_OVERFLOWERROR);
    EXPECT_EQ(std::string(xptb_lasterror(c)).rfind("IOERROR_OVERFLOW", 0), 0u) << xptb_lasterror(c);
    expect_dropped_then_recovers(c, peer, 1);
}

// Connected with small socket buffers to a peer that reads nothing.
void connect_to_stalled(xp_tubrin_t* tb)
{
    ASSERT_EQ(xptb_connect(tb), XP_TR_SUCCESS);
    // A 4096-byte send buffer fills quickly, so a large PUT blocks soon instead of being taken by
    // the kernel; binding makes the PUT an allowed call.
    xp_set_sock_send_buf(tb->sock, 4096);
    xptb_bind(tb, "bk");
}

TEST(TubrinTest, PutBeyondTheSocketBuffersToAStalledPeer)
{
    Watchdog wd;
    LinePeer peer = failing_then_fresh([](PeerConn& c) { c.stall(); }, 4096);
    Client c(peer.port());
    connect_to_stalled(c);
    // 8 MiB is far beyond the 4096-byte send and receive buffers on both sides, so the write must
    // wait and time out.
    const std::string big(8 << 20, 'v');
    // Only the write that is to time out waits briefly; its peer never
    // reads, so nothing can race the wait.
    c.tb->timeout = 200;
    EXPECT_EQ(xptb_put(c, "k", big.c_str()), XP_TR_NETERROR);
    c.tb->timeout = kPatient;
    EXPECT_EQ(std::string(xptb_lasterror(c)).rfind("IOERROR_WRITETIMEOUT:errno=", 0), 0u) << xptb_lasterror(c);
    expect_dropped_then_recovers(c, peer, 1);
}

TEST(TubrinTest, ListCutShortOrMalformed)
{
    Watchdog wd;
    struct Case {
        std::string reply;  // then the peer closes
        xp_tubrin_result_t rc;
        const char* text;
    };
    // A list with no closing empty line, or with no final LF, meets end of stream; a line without
    // "=" is a protocol error quoting that line; a line holding only a NUL byte is not empty, and
    // its C text, "", has no "=".
    const Case cases[] = {
        {"200 \na=1\nb=2\n", XP_TR_NETERROR, "IOERROR_EOF:errno="},
        {"200 \na=1\nb=2", XP_TR_NETERROR, "IOERROR_EOF:errno="},
        {"200 \na=1\nnoequals\nb=2\n\n", XP_TR_PROTOERROR, "Invalid Response <noequals>"},
        // Not the end of the list: a line without "=".
        {"200 \na=1\n\0\nb=2\n\n"s, XP_TR_PROTOERROR, "Invalid Response <>"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.reply);
        const std::string reply = tc.reply;
        LinePeer peer = failing_then_fresh([reply](PeerConn& c) {
            c.read_line();
            c.send(reply);
            c.close();
        });
        Client c(peer.port());
        ASSERT_EQ(xptb_connect(c), XP_TR_SUCCESS);
        xptb_bind(c, "bk");
        // The table pointer starts at 1 so the test sees that a failed list writes null and hands
        // back no partial table.
        xp_hashtable_t* ht = reinterpret_cast<xp_hashtable_t*>(1);
        EXPECT_EQ(xptb_get_all(c, &ht, XP_HASH_SIZE_10), tc.rc);
        EXPECT_EQ(ht, nullptr);
        EXPECT_EQ(std::string(xptb_lasterror(c)).rfind(tc.text, 0), 0u) << xptb_lasterror(c);
        expect_dropped_then_recovers(c, peer, 1);
    }
}

// Only a line of no bytes ends a list: the request after it reads its own
// reply.
TEST(TubrinTest, NulLedListLinesLeaveTheNextReplyInPlace)
{
    Watchdog wd;
    // The NUL-led line is one byte long and so does not end the list; reading stops only at the
    // empty line, which leaves "200 own" for the GET.
    LinePeer peer = canned({{"LST", "200 \na=1\n\0=v\nb=2\n\n"s}, {"GET", "200 own\n"}});
    Client c(peer.port());
    ASSERT_EQ(xptb_connect(c), XP_TR_SUCCESS);
    xptb_bind(c, "bk");
    xp_hashtable_t* ht = nullptr;
    ASSERT_EQ(xptb_get_all(c, &ht, XP_HASH_SIZE_10), XP_TR_SUCCESS);
    EXPECT_EQ(table_of(ht), (std::map<std::string, std::string>{{"a", "1"}, {"", "v"}, {"b", "2"}}));
    xp_destroy_hashtable(ht);
    char* v = nullptr;
    ASSERT_EQ(xptb_get(c, "k", &v), XP_TR_SUCCESS) << xptb_lasterror(c);
    EXPECT_STREQ(v, "own");
    EXPECT_EQ(xptb_disconnect(c), XP_TR_SUCCESS);
    ASSERT_TRUE(peer.wait_idle());
    // Both requests went over the first connection, so nothing was dropped between them.
    EXPECT_EQ(peer.received(0), "LST bk\nGET bk k\n");
}

// A failure that no system call reported shows errno 0, whatever an earlier
// call left in errno.
TEST(TubrinTest, FailureTextsCarryNoStaleErrno)
{
    Watchdog wd;
    struct Case {
        const char* what;
        std::function<void(PeerConn&)> script;
        int bufsz;
        bool stalled;  // the put times out against a peer that reads nothing
        const char* head;  // the text starts so
    };
    // Overflow and end of stream show errno 0 with more text following at "<"; the write timeout
    // text is exactly "IOERROR_WRITETIMEOUT:errno=0".
    const Case cases[] = {
        {"reply overflow", [](PeerConn& c) { c.read_line(); c.send(std::string(64, 'x') + "\n"); c.read_to_end(); },
         32, false, "IOERROR_OVERFLOW:errno=0<"},
        {"end of stream", [](PeerConn& c) { c.read_line(); c.close(); }, 4096, false, "IOERROR_EOF:errno=0<"},
        {"write timeout", [](PeerConn& c) { c.stall(); }, 4096, true, "IOERROR_WRITETIMEOUT:errno=0"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        LinePeer peer(tc.script, tc.stalled ? 4096 : 0);
        Client c(peer.port(), tc.bufsz);
        // Every case connects, shrinks the send buffer and binds; only the stalled case needs the
        // small buffer, but the others are unaffected by it.
        connect_to_stalled(c);
        const std::string value(tc.stalled ? 8 << 20 : 1, 'v');
        if (tc.stalled)
            c.tb->timeout = 200;
        errno = EINPROGRESS;  // as a non-blocking connect leaves it
        EXPECT_NE(xptb_put(c, "k", value.c_str()), XP_TR_SUCCESS);
        const std::string text = xptb_lasterror(c);
        EXPECT_EQ(text.rfind(tc.head, 0), 0u) << text;
        if (tc.stalled) {
            EXPECT_EQ(text, tc.head);
        }
    }
}

#if !defined(_WIN32)
// A listener whose accept queue is full: connects to it get no answer.
struct SilentListener {
    // Non-blocking connects go to a listener built with 1 as its argument until one fails to
    // become writable within 500 ms; the answered ones stay open in queued, so the test's own
    // connect also finds no room.
    SilentListener() : l(1)
    {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(l.port()));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 64; i++) {
            xptest::Fd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 500) == 0)
                return;  // unanswered: the queue is full
            queued.push_back(std::move(c));
        }
        ADD_FAILURE() << "the accept queue never filled";
    }
    xptest::LoopbackListener l;
    std::vector<xptest::Fd> queued;
};

// Reads wait without limit by design, but the connect and the writes are
// timed: in signal-safe mode a storm of signals must not start those waits
// afresh.
TEST(TubrinTest, TimedWaitsHoldUnderASignalStorm)
{
    Watchdog wd(xptest::kLongLimit);
    // Signal-safe I/O is switched on for this test's scope only.
    xptest::ScopedValue<xp_bool> sigsafe(xp_io_sigsafe, xp_true);
    for (bool connect : {false, true}) {
        for (const auto period : xptest::kStormPeriods) {
            SCOPED_TRACE(std::to_string(period.count()) + (connect ? " ms, connect" : " ms, write"));
            LinePeer peer([](PeerConn& c) { c.stall(); }, 4096);
            // The full listener exists only in the connect runs.
            std::optional<SilentListener> silent;
            if (connect)
                silent.emplace();
            Client c(connect ? silent->l.port() : peer.port());
            if (!connect)
                connect_to_stalled(c);
            // Every run waits for the same storm timeout, whether it is connecting or writing.
            c.tb->timeout = xptest::kStormTimeoutMs;
            const std::string big(8 << 20, 'v');
            const xptest::StormRun run = xptest::run_under_storm(period, [&] {
                return static_cast<int>(connect ? xptb_connect(c) : xptb_put(c, "k", big.c_str()));
            });
            // At least one signal must have landed during the call, or the run proves nothing.
            EXPECT_GT(run.signals, 0);
            EXPECT_EQ(run.result, XP_TR_NETERROR);
            const std::string text = xptb_lasterror(c);
            EXPECT_EQ(text.rfind(connect ? "IOERROR_CONNECTTIMEOUT:" : "IOERROR_WRITETIMEOUT:", 0), 0u) << text;
            // The elapsed time must reach the timeout, less 100 ms, and stay under kStormBound; a
            // wait that started over at each signal would overshoot the bound.
            EXPECT_GE(run.elapsed.count(), xptest::kStormTimeoutMs - 100);
            EXPECT_LT(run.elapsed, xptest::kStormBound);
        }
    }
}
#endif

TEST(TubrinTest, ConnectFailure)
{
    Watchdog wd;
    int port;
    {
        // The peer is destroyed at the end of this block, so its port has nothing listening on it.
        LinePeer gone([](PeerConn&) {});
        port = gone.port();
    }
    Client c(port);
    xptb_bind(c, "bk");
    EXPECT_EQ(xptb_connect(c), XP_TR_NETERROR);
    EXPECT_EQ(std::string(xptb_lasterror(c)).rfind("IOERROR_CONNECT:errno=", 0), 0u) << xptb_lasterror(c);
    // A failed connect leaves the earlier binding and does not set the connected bit.
    EXPECT_EQ(c.tb->status, XP_TR_BOUND);
}

// A port beyond 16 bits, either way, would be cut to the listening peer's
// own at connect. The connect refuses it: the peer, ready to answer, never
// sees a connection or a byte, and the request after it is not sent.
TEST(TubrinTest, PortsBeyondSixteenBitsReachNothing)
{
    Watchdog wd;
    LinePeer peer = canned({{"NEW", "200 bk1\n"}});
    const std::string refused = "IOERROR_RESOLVE:errno=" + std::to_string(EINVAL);
    for (long long offset : {65536LL, -65536LL, 65536LL * 30000}) {
        // Each port shares its low 16 bits with the peer's: with the peer on 40000 they are
        // 105536, -25536 and 1966120000, all within int.
        const int port = static_cast<int>(peer.port() + offset);
        SCOPED_TRACE(port);
        Client c(port);
        EXPECT_EQ(xptb_connect(c), XP_TR_NETERROR);
        // The whole text is the resolve error with errno EINVAL, and no connect is attempted.
        EXPECT_EQ(xptb_lasterror(c), refused);
        EXPECT_EQ(c.tb->status, 0);
        char* key = nullptr;
        // Not connected, new is refused and leaves its out pointer null.
        EXPECT_EQ(xptb_new(c, &key), XP_TR_APICALLERROR);
        EXPECT_EQ(key, nullptr);
    }
    peer.stop();
    // After stop, the peer counts no connection and holds no bytes.
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(peer.received_all(), "");
}

// ---- Raw keys ----------------------------------------------------------------------

TEST(TubrinTest, BindRefusesKeysThatWouldBreakTheLine)
{
    Watchdog wd;
    TubrinService svc;
    svc.add_bucket("b");
    svc.add_bucket("abcdefg");
    Client c(svc.port());
    ASSERT_EQ(xptb_connect(c), XP_TR_SUCCESS);
    // Each key would break a request line or inject bytes: empty, a separator, an LF carrying a
    // second command, a CR, a tab, DEL, an escape sequence.
    const char* refused[] = {"", "a b", "a#", "a=b", "a\nEXX b", "a\rb", "a\tb", "\x7f", "\x1b[0m"};
    for (const char* k : refused) {
        SCOPED_TRACE(k);
        // Binding to a good key first shows that a refused bind also drops the earlier binding:
        // the status falls back to connected, the stored key is empty and purge is refused without
        // sending.
        xptb_bind(c, "b");
        xptb_bind(c, k);
        EXPECT_EQ(c.tb->status, XP_TR_CONNECTED);
        EXPECT_EQ(c.tb->rawskey[0], '\0');
        EXPECT_EQ(std::string(xptb_lasterror(c)).rfind("Invalid Key <", 0), 0u);
        EXPECT_EQ(xptb_purge(c), XP_TR_APICALLERROR);
    }
    // Only the 7 characters kept are judged.
    xptb_bind(c, "abcdefg h");
    // The key is cut to 7 bytes before it is judged, so the space beyond them does not count.
    EXPECT_STREQ(c.tb->rawskey, "abcdefg");
    EXPECT_EQ(xptb_put(c, "k", "v"), XP_TR_SUCCESS);
    xptb_bind(c, "b");
    EXPECT_EQ(xptb_purge(c), XP_TR_SUCCESS);
    EXPECT_EQ(xptb_disconnect(c), XP_TR_SUCCESS);
    ASSERT_TRUE(svc.peer().wait_idle());
    // Only two lines reached the service, so none of the refused binds led to a request.
    EXPECT_EQ(svc.lines(), (std::vector<std::string>{"PUT abcdefg k=v\n", "EXX b\n"}));
    EXPECT_TRUE(svc.violations().empty());
}

// ---- skeys -------------------------------------------------------------------------

// The check as plain 64-bit arithmetic on the module's own parameters.
std::string reference_check(const std::string& s)
{
    // An empty text always gives "0000", however the tables are filled.
    if (s.empty())
        return "0000";
    const __xptb_skey_params_t p = __xptb_skey_params();
    // The first byte, read unsigned, picks the start value, but each step reads its byte as signed
    // char, so 0xff counts as -1.
    int64_t h = p.rand_tab[static_cast<unsigned char>(s[0])];
    for (char ch : s) {
        const int64_t c = static_cast<signed char>(ch);
        // With c negative, % gives zero or a negative result, and & 31 still maps it into 0 to 31.
        const int64_t shift = (c % p.shift_k) & 31;
        h = c ^ ((h >> 1) ^ (h * (int64_t{1} << shift)));
        // After each step h is cut to a signed 32-bit value, as 32-bit arithmetic would leave it.
        h = static_cast<int32_t>(static_cast<uint32_t>(h & 0xffffffff));
    }
    // 14776336 is 62 to the fourth power, so v fits four base-62 digits.
    int64_t v = (h < 0 ? -h : h) % 14776336;
    std::string out(4, '0');
    // Digits are written most significant first, and places above the top digit keep a literal
    // '0': v = 62 gives "00", then map[1], then map[0].
    for (int i = 3; i >= 0 && v > 0; --i, v /= 62)
        out[static_cast<size_t>(i)] = p.map[v % 62];
    return out;
}

std::string encode(const std::string& raw)
{
    // Four check characters, the raw key and a NUL make size plus 5; the 0x55 fill shows whether
    // the NUL landed in the last byte.
    std::vector<char> buf(raw.size() + 5, '\x55');
    EXPECT_EQ(xp_encode_rawskey(raw.c_str(), buf.data()), buf.data());
    EXPECT_EQ(buf.back(), '\0');
    return std::string(buf.data());
}

TEST(TubrinTest, SkeyCheckMatchesThePlainArithmetic)
{
    const __xptb_skey_params_t p = __xptb_skey_params();
    // The digit map must be 62 alphanumeric characters, one per base-62 digit.
    ASSERT_EQ(strlen(p.map), 62u);
    EXPECT_EQ(std::string(p.map).find_first_not_of(
                  "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos);
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // Lengths are 1 to 12 and bytes 1 to 255, so every key is a C string without an inner NUL.
        std::string s(1 + rng() % 12, ' ');
        for (char& ch : s)
            ch = static_cast<char>(1 + rng() % 255);  // bytes from 0x80 up too
        const std::string sk = encode(s);
        ASSERT_EQ(sk.substr(0, 4), reference_check(s)) << i;
        ASSERT_EQ(sk.substr(4), s);
        const char* raw = xp_decode_skey(sk.c_str());
        ASSERT_NE(raw, nullptr);
        // The decoded key is a pointer 4 bytes into the given text, not a copy.
        EXPECT_EQ(raw, sk.c_str() + 4);
    }
}

TEST(TubrinTest, HandedOutSkeysKeepDecoding)
{
    // Pinned: these were handed out; a change of the tables breaks them.
    const std::pair<const char*, const char*> pinned[] = {
        {"", "0000"},
        {"b1", "YiiZ"},
        {"AbC1234", "OYXC"},
        {"\x80\xff\x7f", "CPyi"},
    };
    // Each pair is checked both ways: encoding gives the check then the raw key, and decoding that
    // gives the raw key back.
    for (auto& [raw, check] : pinned) {
        EXPECT_EQ(encode(raw), std::string(check) + raw) << raw;
        const std::string sk = std::string(check) + raw;
        const char* back = xp_decode_skey(sk.c_str());
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back, raw);
    }
    // The skey of the empty key decodes to empty text, not to null.
    EXPECT_STREQ(xp_decode_skey("0000"), "");
}

TEST(TubrinTest, DecodeRefusesTamperedAndShortSkeys)
{
    const std::string sk = encode("k9Zx");
    for (size_t i = 0; i < 4; ++i) {
        // Each of the 4 check characters, put in turn to each of five other values, must make the
        // skey refused.
        for (char ch : std::string("0aZ9\x80")) {
            if (ch == sk[i])
                continue;
            std::string bad = sk;
            bad[i] = ch;
            EXPECT_EQ(xp_decode_skey(bad.c_str()), nullptr) << bad;
        }
    }
    std::string changed_raw = sk;
    // A changed raw key must fail against the check it no longer matches.
    changed_raw.back() = 'y';
    EXPECT_EQ(xp_decode_skey(changed_raw.c_str()), nullptr);
    // Texts shorter than the 4-character check, and null, are refused.
    for (const char* s : {"", "0", "00", "000"})
        EXPECT_EQ(xp_decode_skey(s), nullptr) << s;
    EXPECT_EQ(xp_decode_skey(nullptr), nullptr);

    xp_respool_t rp;
    xp_init_respool(&rp);
    // The pooled variant gives the same text and registers one resource in the pool, which closing
    // releases.
    char* pooled = xprp_encode_rawskey(&rp, "k9Zx");
    EXPECT_EQ(std::string(pooled), sk);
    EXPECT_EQ(rp.cnt, 1);
    xp_close_respool(&rp);
}

// ---- Memory running out ------------------------------------------------------

// Every failure that writes an error text, with the text's area failed
// (once, and from then on): the result stays, the text is "out of memory",
// what is sent is the same, and the next failure has its own text again.
// Only allocations of the text area's size are counted: the list's table and
// copies, which cannot be reported, keep the library's abort.
TEST(TubrinMemory, AnErrorTextWithoutRoomIsOutOfMemory)
{
#if !defined(XP_FAILMALLOC)
    GTEST_SKIP() << "the test's own allocator is not in use in this build";
#else
    Watchdog wd;
    // Connecting to this port later always fails, so each run ends with a failure that writes its
    // own text.
    int dead_port;
    {
        LinePeer gone([](PeerConn&) {});
        dead_port = gone.port();
    }
    using Call = std::function<xp_tubrin_result_t(xp_tubrin_t*)>;
    struct Case {
        const char* what;
        int bufsz;
        std::string reply;  // sent in answer to the request; the peer then closes
        Call call;
        xp_tubrin_result_t rc;
        std::string text;  // the whole text, or its start where errno follows
        std::string sent;
    };
    char* out = nullptr;
    xp_hashtable_t* ht = nullptr;
    // Each case makes one call fail in its own way and names the result, the text it writes, and
    // the request bytes the peer must get.
    const std::vector<Case> cases = {
        {"server error", 4096, "500 no room\n", [](xp_tubrin_t* t) { return xptb_put(t, "k", "v"); },
         XP_TR_SERVERERROR, "500 no room", "PUT bk k=v\n"},
        {"list line without =", 4096, "200 \nno equals\n\n",
         [&](xp_tubrin_t* t) { return xptb_get_all(t, &ht, XP_HASH_SIZE_10); }, XP_TR_PROTOERROR,
         "Invalid Response <no equals>", "LST bk\n"},
        {"peer closing mid reply", 4096, "200 stal", [&](xp_tubrin_t* t) { return xptb_get(t, "k", &out); },
         XP_TR_NETERROR, "IOERROR_EOF:errno=", "GET bk k\n"},
        {"reply longer than the reader", 32, "200 " + std::string(100, 'x') + "\n",
         [&](xp_tubrin_t* t) { return xptb_get(t, "k", &out); }, XP_TR_OVERFLOWERROR, "IOERROR_OVERFLOW",
         "GET bk k\n"},
        {"new answered 404", 4096, "404 \n", [&](xp_tubrin_t* t) { return xptb_new(t, &out); },
         XP_TR_SERVERERROR, "404 ", "NEW\n"},
    };
    {
        // What the C library keeps for the process after its first connect
        // would pass for a leak of the first run.
        LinePeer peer([](PeerConn&) {});
        // One successful connect and one failed connect before counting, so what the C library
        // keeps for the process is allocated outside the measured runs.
        Client c(peer.port());
        ASSERT_EQ(xptb_connect(c), XP_TR_SUCCESS);
        xptb_disconnect(c);
        c.tb->port = dead_port;
        ASSERT_EQ(xptb_connect(c), XP_TR_NETERROR);
    }
    for (const Case& tc : cases) {
        for (bool persistent : {false, true}) {
            int reported = 0;
            // k picks which counted allocation fails; it grows until a run finishes with no
            // allocation failed, so every allocation of the call gets its turn, with 100 as a cap.
            for (unsigned long k = 1;; ++k) {
                SCOPED_TRACE(std::string(tc.what) + ", allocation " + std::to_string(k) +
                             (persistent ? " and later" : ""));
                ASSERT_LT(k, 100u);
                LinePeer peer([&tc](PeerConn& c) {
                    c.read_line();
                    c.send(tc.reply);
                    c.close();
                });
                // Only allocations of 4096 bytes or more are counted; persistent runs fail the
                // k-th one and every one after it.
                xpfail::arm({.fail_at = k, .persistent = persistent, .min_size = 4096, .live = true});
                xpfail::spare();
                // Creating, connecting and binding run between spare() and resume(), and only the
                // call under test runs after resume().
                xp_tubrin_t* tb = xp_create_tubrin("127.0.0.1", peer.port(), tc.bufsz, kPatient);
                ASSERT_EQ(xptb_connect(tb), XP_TR_SUCCESS);
                xptb_bind(tb, "bk");
                xpfail::resume();
                const xp_tubrin_result_t rc = tc.call(tb);
                xpfail::suspend();
                const std::string text = xptb_lasterror(tb);
                const bool injected = xpfail::failed();
                // The next failure writes its own text again.
                xpfail::spare();
                xptb_disconnect(tb);
                // Pointing at the dead port makes the next connect fail, so it must write its own
                // error text after the out-of-memory run.
                tb->port = dead_port;
                const xp_tubrin_result_t next = xptb_connect(tb);
                xpfail::suspend();
                const std::string next_text = xptb_lasterror(tb);
                xpfail::spare();
                xp_destroy_tubrin(tb);
                xpfail::suspend();
                // Live bytes are read after the context is destroyed and must be zero, whether the
                // text area was allocated or refused.
                const long live = xpfail::live_bytes();
                xpfail::disarm();
                EXPECT_TRUE(peer.wait_idle());
                EXPECT_EQ(peer.received(0), tc.sent);
                EXPECT_EQ(rc, tc.rc);
                EXPECT_EQ(next, XP_TR_NETERROR);
                EXPECT_EQ(next_text.rfind("IOERROR_CONNECT:errno=", 0), 0u) << next_text;
                EXPECT_EQ(live, 0) << "leaked";
                // A run where nothing was failed ends the loop, and its text must be the case's
                // usual one.
                if (!injected) {
                    EXPECT_EQ(text.rfind(tc.text, 0), 0u) << text;
                    break;
                }
                // When an allocation was failed, the text is exactly "out of memory" while the
                // result and the sent bytes, checked above, stay the same.
                EXPECT_EQ(text, "out of memory");
                ++reported;
            }
            // At least one run must have failed an allocation, or the case never reached the text
            // area.
            EXPECT_GT(reported, 0) << tc.what << ": no allocation failed";
        }
    }
#endif
}

}  // namespace
