// Both line readers over real socketpairs. The main test is an oracle: a
// random byte stream is fed to the reader in random small pieces, only when
// a read runs out of data (timeout 0), and every result is compared with a
// plain splitter over the whole stream. Every read kind is therefore cut off
// and resumed many times, at every offset, with lines of maxchunk - 1 and
// maxchunk bytes and patterns with false starts.
#include "io/readbuf.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "support/descriptors.h"
#include "support/scoped_value.h"
#include "support/signal_storm.h"
#include "support/watchdog.h"

namespace {

using xptest::SocketPair;
using xptest::Watchdog;

void put(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = write(fd, s.data() + off, s.size() - off);
        ASSERT_GT(n, 0) << std::strerror(errno);
        off += static_cast<size_t>(n);
    }
}

std::string text(const char* p, const char* end) { return std::string(p, static_cast<size_t>(end - p)); }

// One face for both readers, so the tests below run on either.
struct InPlace {
    using R = xp_readbuf_t;
    static constexpr bool kInPlace = true;
    static void init(R* r, int fd, int maxchunk) { xp_init_readbuf(r, fd, maxchunk); }
    static void close(R* r) { xp_close_readbuf(r); }
    static void reset(R* r, int fd) { xprb_reset(r, fd); }
    static char* line(R* r, char** last, char d) { return xprb_read_to_delimiter(r, last, d); }
    static char* line_ex(R* r, char** last, char d, xp_membuf_t* mb)
    {
        return xprb_read_to_delimiter_ex(r, last, d, mb);
    }
    static char* pattern(R* r, char** last, const std::string& p)
    {
        return xprb_read_to_pattern(r, last, p.data(), static_cast<int>(p.size()));
    }
    static char* all(R* r, int n) { return xprb_read_all(r, n); }
    static char* read(R* r, int* n) { return static_cast<char*>(xprb_read(r, n)); }
    static char* bufdata(R* r, int* n) { return static_cast<char*>(xprb_read_bufdata(r, n)); }
    static bool unread(R* r, const void* p, int n) { return xprb_unread(r, p, n) == xp_true; }
    static const char* msg(R* r) { return xprb_lasterrmsg(r); }
    static xpi_istream* istream(R* r) { return xprb_create_istream(r); }
    static int maxchunk(const R* r) { return r->maxchunk; }
    static int buffered(const R* r) { return static_cast<int>(r->epos - r->spos); }
    static int unread_limit(const R* r) { return r->maxchunk; }
};

struct Copying {
    using R = xp_readbuf2_t;
    static constexpr bool kInPlace = false;
    static void init(R* r, int fd, int maxchunk) { xp_init_readbuf2(r, fd, maxchunk); }
    static void close(R* r) { xp_close_readbuf2(r); }
    static void reset(R* r, int fd) { xprb2_reset(r, fd); }
    static char* line(R* r, char** last, char d) { return static_cast<char*>(xprb2_read_to_delimiter(r, last, d)); }
    static char* line_ex(R* r, char** last, char d, xp_membuf_t* mb)
    {
        return static_cast<char*>(xprb2_read_to_delimiter_ex(r, last, d, mb));
    }
    static char* pattern(R* r, char** last, const std::string& p)
    {
        return static_cast<char*>(xprb2_read_to_pattern(r, last, p.data(), static_cast<int>(p.size())));
    }
    static char* all(R* r, int n) { return xprb2_read_all(r, n); }
    static char* read(R* r, int* n) { return static_cast<char*>(xprb2_read(r, n)); }
    static char* bufdata(R* r, int* n) { return static_cast<char*>(xprb2_read_bufdata(r, n)); }
    static bool unread(R* r, const void* p, int n) { return xprb2_unread(r, p, n) == xp_true; }
    static const char* msg(R* r) { return xprb2_lasterrmsg(r); }
    static xpi_istream* istream(R* r) { return xprb2_create_istream(r); }
    static int maxchunk(const R* r) { return r->chunkbuf.size; }
    static int buffered(const R* r) { return static_cast<int>(r->rbuf.epos - r->rbuf.spos); }
    static int unread_limit(const R* r) { return r->rbuf.size; }
};

// A reader on one end of a socketpair; the test writes into the other.
template <class T>
struct Rig {
    explicit Rig(int maxchunk, int timeout = 0)
    {
        T::init(&rd, pair.a, maxchunk);
        rd.timeout = timeout;
        xp_init_membuf(&mb, 16);
    }
    ~Rig()
    {
        T::close(&rd);
        xp_close_membuf(&mb);
    }
    SocketPair pair;
    typename T::R rd;
    xp_membuf_t mb;
};

// ---- The oracle -----------------------------------------------------------

enum Kind { kLine, kLineCrlf, kLineEx, kPattern, kExact, kPlain, kBufdata, kUnread, kKinds };
const char* const kKindNames[] = {"line", "read_line", "line_ex", "pattern", "exact", "plain", "bufdata", "unread"};

struct Config {
    int maxchunk;
    int area;  // xp_io_buffer_size for the copying reader
    std::string pat;
};

// A stream of lines of every interesting length (up to three times
// maxchunk), records ending in the pattern with pieces of it inside, and
// raw bytes, from a small alphabet so that delimiters and false starts are
// frequent.
std::string make_stream(std::mt19937& rng, const Config& c, int segments)
{
    const std::string alphabet = std::string("ab\r\0", 4) + c.pat;
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto filler = [&](int n, bool newline_ok) {
        std::string s;
        while (static_cast<int>(s.size()) < n) {
            char ch = alphabet[static_cast<size_t>(pick(0, static_cast<int>(alphabet.size()) - 1))];
            if (ch == '\n' && !newline_ok)
                ch = 'a';
            s += ch;
        }
        return s;
    };
    const int m = c.maxchunk;
    std::string out;
    for (int i = 0; i < segments; i++) {
        switch (pick(0, 3)) {
        case 0: {
            const int lens[] = {0, m - 1, m, m + 1, pick(1, m - 1), pick(1, 3 * m)};
            out += filler(lens[pick(0, 5)], false) + (pick(0, 3) == 0 ? "\r\n" : "\n");
            break;
        }
        case 1: {
            const int room = m - static_cast<int>(c.pat.size());
            std::string body;
            do
                body = filler(pick(0, room), true) + c.pat.substr(0, static_cast<size_t>(pick(0, static_cast<int>(c.pat.size()) - 1)));
            while ((body + c.pat).find(c.pat) != body.size());
            out += body + c.pat;
            break;
        }
        case 2:
            for (int n = pick(0, m); n > 0; n--)
                out += static_cast<char>(pick(0, 255));
            break;
        default:
            out += filler(pick(0, 2 * m), true);
            break;
        }
    }
    return out;
}

template <class T>
class Oracle {
public:
    Oracle(const Config& c, unsigned seed) : cfg_(c), rng_(seed), rig_(c.maxchunk)
    {
        stream_ = make_stream(rng_, c, 150);
    }

    // Runs the stream to its end; counts, per kind, the reads that ran out of
    // data half-way and were resumed.
    void run(int (&resumed)[kKinds], int& ex_resumed_with_gathered)
    {
        while (pos_ < stream_.size()) {
            const Kind k = choose();
            SCOPED_TRACE(testing::Message() << "op " << ops_ << " " << kKindNames[k] << " at " << pos_);
            ASSERT_NO_FATAL_FAILURE(step(k, resumed, ex_resumed_with_gathered));
            ops_++;
        }
        // Everything was fed and taken: the peer's end shows as the end.
        ASSERT_EQ(fed_, stream_.size());
        shutdown(rig_.pair.b, SHUT_WR);
        int n = 1;
        EXPECT_EQ(T::read(&rig_.rd, &n), nullptr);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(rig_.rd.lasterr_code, XP_IOERROR_EOF);
    }

private:
    size_t find(const std::string& what, size_t from) const { return stream_.find(what, from); }

    // Whether kind k, started at from, stays within the reader's limits.
    bool fits(Kind k, size_t from) const
    {
        const size_t m = static_cast<size_t>(cfg_.maxchunk);
        const size_t rest = stream_.size() - from;
        switch (k) {
        case kLine:
        case kLineCrlf: {
            const size_t d = find("\n", from);
            return d != std::string::npos && d - from <= m - 1 && (k == kLine || T::kInPlace);
        }
        case kLineEx:
            return find("\n", from) != std::string::npos;
        case kPattern: {
            const size_t f = find(cfg_.pat, from);
            return f != std::string::npos && f - from <= m - cfg_.pat.size();
        }
        case kExact:
        case kPlain:
            return rest > 0;
        case kBufdata:
            return true;
        case kUnread:
            return from > 0;
        default:
            return false;
        }
    }

    Kind choose()
    {
        for (;;) {
            const Kind k = static_cast<Kind>(std::uniform_int_distribution<int>(0, kKinds - 1)(rng_));
            if (fits(k, pos_))
                return k;
        }
    }

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Feeds the next random piece; false when everything has been fed.
    bool feed()
    {
        if (fed_ == stream_.size())
            return false;
        const int m = cfg_.maxchunk;
        size_t n = static_cast<size_t>(pick(0, 4) ? pick(1, 4) : pick(1, 3 * m));
        n = std::min(n, stream_.size() - fed_);
        put(rig_.pair.b, stream_.substr(fed_, n));
        fed_ += n;
        return true;
    }

    // A read ran out of data: it must say so, and there must be more to feed.
    void starved(Kind k, int (&resumed)[kKinds], bool midway)
    {
        ASSERT_EQ(rig_.rd.lasterr_code, XP_IOERROR_READTIMEOUT) << T::msg(&rig_.rd);
        if (midway)
            resumed[k]++;
        // Sometimes the repeated call runs dry again before more comes.
        if (fed_ < stream_.size() && pick(0, 3) == 0)
            return;
        ASSERT_TRUE(feed()) << "the reader wants more than the stream holds";
    }

    // Pushes back k bytes taken before, while the read at start waits for
    // more; start moves back with them. Only the in-place reader keeps a
    // half-read line where pushed-back bytes can go in front of it.
    void unread_midway(Kind k, size_t& start)
    {
        if (!T::kInPlace || k == kLineEx || start == 0 || pick(0, 3) != 0)
            return;
        const int n = pick(1, static_cast<int>(std::min<size_t>(start, 4)));
        if (!fits(k, start - static_cast<size_t>(n)))
            return;
        const bool room = T::buffered(&rig_.rd) + n <= T::unread_limit(&rig_.rd);
        const std::string back = stream_.substr(start - static_cast<size_t>(n), static_cast<size_t>(n));
        ASSERT_EQ(T::unread(&rig_.rd, back.data(), n), room);
        if (room)
            start -= static_cast<size_t>(n);
    }

    void step(Kind k, int (&resumed)[kKinds], int& ex_gathered)
    {
        auto& rd = rig_.rd;
        size_t start = pos_;
        const int exact = k == kExact ? pick(0, static_cast<int>(std::min<size_t>(cfg_.maxchunk, stream_.size() - pos_))) : 0;
        for (int attempt = 0;; attempt++) {
            char* last = nullptr;
            char* got = nullptr;
            int n = 0;
            switch (k) {
            case kLine:
                got = T::line(&rd, &last, '\n');
                break;
            case kLineCrlf:
                if constexpr (T::kInPlace)
                    got = xprb_read_line(&rd, &last);
                break;
            case kLineEx:
                if (attempt > 0 && xpmb_size(&rig_.mb) > 0)
                    ex_gathered++;
                got = T::line_ex(&rd, &last, '\n', &rig_.mb);
                break;
            case kPattern:
                got = T::pattern(&rd, &last, cfg_.pat);
                break;
            case kExact:
                got = T::all(&rd, exact);
                break;
            case kPlain:
                got = T::read(&rd, &n);
                break;
            case kBufdata:
                got = T::bufdata(&rd, &n);
                if (!got) {
                    ASSERT_EQ(n, 0);
                    return;
                }
                break;
            case kUnread:
                return unread_done(rd);
            default:
                break;
            }
            if (!got) {
                if (k == kPlain) {
                    ASSERT_EQ(n, XP_IOERROR_READTIMEOUT);
                }
                ASSERT_NO_FATAL_FAILURE(starved(k, resumed, k != kPlain));
                ASSERT_NO_FATAL_FAILURE(unread_midway(k, start));
                continue;
            }
            return check(k, start, got, last, k == kExact ? exact : n);
        }
    }

    void check(Kind k, size_t start, char* got, char* last, int n)
    {
        std::string want;
        size_t next;
        switch (k) {
        case kLine:
        case kLineCrlf:
        case kLineEx: {
            const size_t d = find("\n", start);
            want = stream_.substr(start, d - start);
            next = d + 1;
            if (k == kLineCrlf && !want.empty() && want.back() == '\r')
                want.pop_back();
            break;
        }
        case kPattern: {
            const size_t f = find(cfg_.pat, start);
            want = stream_.substr(start, f - start);
            next = f + cfg_.pat.size();
            break;
        }
        default:
            ASSERT_TRUE(k == kExact || n >= 1) << n;
            ASSERT_LE(start + static_cast<size_t>(n), stream_.size());
            want = stream_.substr(start, static_cast<size_t>(n));
            next = start + static_cast<size_t>(n);
            last = got + n;
            break;
        }
        if (k != kExact && k != kPlain && k != kBufdata) {
            ASSERT_EQ(*last, '\0');
        }
        ASSERT_EQ(text(got, last), want);
        pos_ = next;
        if (k == kPlain && n > 1 && pick(0, 2) == 0) {
            // Give back the tail of what was just handed out, from where it
            // lies: inside the reader's own buffer.
            const int back = pick(1, n - 1);
            if (T::buffered(&rig_.rd) + back <= T::unread_limit(&rig_.rd)) {
                ASSERT_TRUE(T::unread(&rig_.rd, got + n - back, back));
                pos_ -= static_cast<size_t>(back);
            }
        }
    }

    void unread_done(typename T::R& rd)
    {
        const int n = pick(1, static_cast<int>(std::min<size_t>(pos_, 2 * static_cast<size_t>(cfg_.maxchunk))));
        const bool room = T::buffered(&rd) + n <= T::unread_limit(&rd);
        const std::string back = stream_.substr(pos_ - static_cast<size_t>(n), static_cast<size_t>(n));
        const int before = T::buffered(&rd);
        ASSERT_EQ(T::unread(&rd, back.data(), n), room);
        if (room) {
            pos_ -= static_cast<size_t>(n);
        } else {
            ASSERT_EQ(rd.lasterr_code, XP_IOERROR_OVERFLOW);
            ASSERT_EQ(T::buffered(&rd), before);
        }
    }

    Config cfg_;
    std::mt19937 rng_;
    Rig<T> rig_;
    std::string stream_;
    size_t pos_ = 0;
    size_t fed_ = 0;
    int ops_ = 0;
};

template <class T>
void run_oracle(const Config& c)
{
    int resumed[kKinds] = {};
    int ex_gathered = 0;
    for (unsigned seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE(testing::Message() << "maxchunk " << c.maxchunk << " area " << c.area << " seed " << seed);
        Oracle<T> o(c, seed);
        ASSERT_NO_FATAL_FAILURE(o.run(resumed, ex_gathered));
    }
    // The stream must really have cut every kind of read short.
    for (Kind k : {kLine, kLineEx, kPattern, kExact})
        EXPECT_GT(resumed[k], 0) << kKindNames[k];
    if (T::kInPlace) {
        EXPECT_GT(resumed[kLineCrlf], 0);
    }
    EXPECT_GT(ex_gathered, 0) << "no long line was resumed with its start already gathered";
}

// xp_io_buffer_size for the copying readers made while it lives.
struct AreaSize : xptest::ScopedValue<int> {
    explicit AreaSize(int n) : ScopedValue(xp_io_buffer_size, n) {}
};

TEST(ReadbufOracle, InPlaceReaderMatchesSplitter)
{
    Watchdog dog;
    for (const Config& c : {Config{8, 0, "\r\n\r\n"}, Config{16, 0, "aba"}, Config{33, 0, "\r\n\r\n"}})
        ASSERT_NO_FATAL_FAILURE(run_oracle<InPlace>(c));
}

TEST(ReadbufOracle, CopyingReaderMatchesSplitter)
{
    Watchdog dog;
    // A read area smaller and larger than the chunk: plain reads go into the
    // larger of the two.
    for (const Config& c : {Config{8, 3, "\r\n\r\n"}, Config{16, 5, "aba"}, Config{8, 64, "aba"}, Config{16, 64, "\r\n\r\n"}}) {
        AreaSize area(c.area);
        ASSERT_NO_FATAL_FAILURE(run_oracle<Copying>(c));
    }
}

// ---- Behaviours the oracle does not pin down ------------------------------

template <class T>
class BothReaders : public testing::Test {};
using ReaderKinds = testing::Types<InPlace, Copying>;
TYPED_TEST_SUITE(BothReaders, ReaderKinds);

// A line of maxchunk - 1 bytes fits; one of maxchunk bytes overflows.
TYPED_TEST(BothReaders, LongestLineAndOverflow)
{
    using T = TypeParam;
    Watchdog dog;
    Rig<T> rig(8, 1000);
    put(rig.pair.b, "1234567\n12345678\nnext\n");
    char* last = nullptr;
    char* line = T::line(&rig.rd, &last, '\n');
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(text(line, last), "1234567");
    EXPECT_EQ(T::line(&rig.rd, &last, '\n'), nullptr);
    EXPECT_EQ(rig.rd.lasterr_code, XP_IOERROR_OVERFLOW);
    if (T::kInPlace) {
        // Nothing was consumed: it overflows again until a reset.
        EXPECT_EQ(T::line(&rig.rd, &last, '\n'), nullptr);
        EXPECT_EQ(rig.rd.lasterr_code, XP_IOERROR_OVERFLOW);
    } else {
        // The maxchunk bytes copied are dropped; the reader goes on with the
        // bytes that follow them.
        line = T::line(&rig.rd, &last, '\n');
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(text(line, last), "");
        line = T::line(&rig.rd, &last, '\n');
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(text(line, last), "next");
    }
    T::reset(&rig.rd, rig.pair.a);
    EXPECT_STREQ(T::msg(&rig.rd), "NO ERROR");
}

// Requests larger than the reader allows fail without touching the data.
TYPED_TEST(BothReaders, OversizedRequestsOverflow)
{
    using T = TypeParam;
    Watchdog dog;
    AreaSize area(16);
    Rig<T> rig(8, 1000);
    put(rig.pair.b, "abc\n");
    char* last = nullptr;
    const std::string nine(9, 'x');
    const std::string big(64, 'u');
    struct Case {
        const char* what;
        std::function<bool()> fails;
    } cases[] = {
        {"pattern longer than maxchunk", [&] { return T::pattern(&rig.rd, &last, nine) == nullptr; }},
        {"empty pattern", [&] { return T::pattern(&rig.rd, &last, std::string()) == nullptr; }},
        {"count above maxchunk", [&] { return T::all(&rig.rd, 9) == nullptr; }},
        {"negative count", [&] { return T::all(&rig.rd, -1) == nullptr; }},
        {"unread beyond the limit", [&] { return !T::unread(&rig.rd, big.data(), T::unread_limit(&rig.rd) + 1); }},
    };
    for (const Case& c : cases) {
        rig.rd.lasterr_code = static_cast<XP_IOERROR>(0);
        EXPECT_TRUE(c.fails()) << c.what;
        EXPECT_EQ(rig.rd.lasterr_code, XP_IOERROR_OVERFLOW) << c.what;
    }
    char* line = T::line(&rig.rd, &last, '\n');
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "abc");
}

// The error text names the code, errno and the system's text, and is kept
// until the next error.
TYPED_TEST(BothReaders, ErrorTextAndPlainReadResults)
{
    using T = TypeParam;
    Watchdog dog;
    Rig<T> rig(16, 10);
    int n = 1;
    EXPECT_EQ(T::read(&rig.rd, &n), nullptr);
    EXPECT_EQ(n, XP_IOERROR_READTIMEOUT);
    const std::string want = std::string("IOERROR_READTIMEOUT:errno=") + std::to_string(rig.rd.lasterr_errno) + "<" +
                             std::strerror(rig.rd.lasterr_errno) + ">";
    const char* msg = T::msg(&rig.rd);
    EXPECT_EQ(msg, want);
    EXPECT_EQ(T::msg(&rig.rd), msg);
    put(rig.pair.b, "tail");
    rig.pair.b.reset();
    char* p = T::all(&rig.rd, 6);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(rig.rd.lasterr_code, XP_IOERROR_EOF);
    EXPECT_EQ(std::string(T::msg(&rig.rd)).rfind("IOERROR_EOF:errno=", 0), 0u) << T::msg(&rig.rd);
    T::reset(&rig.rd, rig.pair.a);
    EXPECT_STREQ(T::msg(&rig.rd), "NO ERROR");
}

// A failure that no system call reported is recorded with errno 0, whatever
// an earlier call left in errno; a failed read keeps the errno it set.
TYPED_TEST(BothReaders, ErrnoOnlyFromAFailedCall)
{
    using T = TypeParam;
    Watchdog dog;
    const struct {
        const char* what;
        int timeout;
        int expect;
        int expect_errno;
        void (*setup)(SocketPair& pair);
    } cases[] = {
        {"line longer than maxchunk", 1000, XP_IOERROR_OVERFLOW, 0,
         [](SocketPair& pair) { put(pair.b, "0123456789\n"); }},
        {"no data in time", 10, XP_IOERROR_READTIMEOUT, 0, [](SocketPair&) {}},
        {"peer closed", 1000, XP_IOERROR_EOF, 0, [](SocketPair& pair) { pair.b.reset(); }},
        {"half a line, then the peer closed", 1000, XP_IOERROR_EOF, 0,
         [](SocketPair& pair) {
             put(pair.b, "half");
             pair.b.reset();
         }},
        {"read that would block", -1, XP_IOERROR_READ, EAGAIN,
         [](SocketPair& pair) { xptest::set_nonblocking(pair.a, true); }},
    };
    for (const auto& c : cases) {
        Rig<T> rig(8, c.timeout);
        c.setup(rig.pair);
        char* last = nullptr;
        errno = EINPROGRESS;  // left behind by an earlier connect
        EXPECT_EQ(T::line(&rig.rd, &last, '\n'), nullptr) << c.what;
        EXPECT_EQ(rig.rd.lasterr_code, c.expect) << c.what;
        EXPECT_EQ(rig.rd.lasterr_errno, c.expect_errno) << c.what;
        const std::string want = std::string(xp_ioerror_str(c.expect)) + ":errno=" + std::to_string(c.expect_errno) +
                                 "<" + std::strerror(c.expect_errno) + ">";
        EXPECT_EQ(T::msg(&rig.rd), want) << c.what;
    }
    // The codes a reader makes itself, without reading.
    Rig<T> rig(8, 1000);
    const std::string big(64, 'u');
    errno = EINPROGRESS;
    EXPECT_EQ(T::all(&rig.rd, 9), nullptr);
    EXPECT_EQ(rig.rd.lasterr_errno, 0);
    errno = EINPROGRESS;
    EXPECT_FALSE(T::unread(&rig.rd, big.data(), T::unread_limit(&rig.rd) + 1));
    EXPECT_EQ(rig.rd.lasterr_errno, 0);
}

// A line read with a timeout ends by it however often signals come, with a
// part of the line already buffered.
TYPED_TEST(BothReaders, SignalStormDoesNotStretchTheTimeout)
{
    using T = TypeParam;
    Watchdog dog(xptest::kLongLimit);
    xptest::ScopedValue<xp_bool> sigsafe(xp_io_sigsafe, xp_true);
    for (const auto period : xptest::kStormPeriods) {
        Rig<T> rig(64, xptest::kStormTimeoutMs);
        put(rig.pair.b, "partial");
        char* last = nullptr;
        const xptest::StormRun run = xptest::run_under_storm(period, [&] {
            return T::line(&rig.rd, &last, '\n') == nullptr ? static_cast<int>(rig.rd.lasterr_code) : 0;
        });
        EXPECT_EQ(run.result, XP_IOERROR_READTIMEOUT) << "every " << period.count() << " ms";
        EXPECT_LT(run.elapsed, xptest::kStormBound) << "every " << period.count() << " ms";
        EXPECT_GE(run.elapsed.count(), xptest::kStormTimeoutMs - 10) << "every " << period.count() << " ms";
        EXPECT_GT(run.signals, 0);
        // The part read before the timeout is still there.
        put(rig.pair.b, " line\n");
        char* line = T::line(&rig.rd, &last, '\n');
        ASSERT_NE(line, nullptr);
        EXPECT_STREQ(line, "partial line");
    }
}

// The input stream hands out the reader's bytes, ends with size 0 and fails
// with a negative size and the reader's texts.
TYPED_TEST(BothReaders, InputStream)
{
    using T = TypeParam;
    Watchdog dog;
    Rig<T> rig(8, 10);
    xpi_istream* is = T::istream(&rig.rd);
    ASSERT_NE(is, nullptr);
    int n = 0;
    EXPECT_EQ(is->read(is, &n), nullptr);
    EXPECT_EQ(n, XP_IOERROR_READTIMEOUT);
    EXPECT_EQ(is->lasterrcode(is), XP_IOERROR_READTIMEOUT);
    EXPECT_STREQ(is->lasterrmsg(is), T::msg(&rig.rd));
    const std::string data = xptest::pattern(100);
    put(rig.pair.b, data);
    rig.pair.b.reset();
    std::string got;
    for (void* p; (p = is->read(is, &n)) != nullptr;)
        got.append(static_cast<char*>(p), static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, data);
    is->destroy(is);
}

// A long line gathered in a memory buffer: a short one still comes back in
// place, a long one from the memory buffer, even when its read timed out
// after part of it had moved there.
TYPED_TEST(BothReaders, LongLineResumesAfterTimeout)
{
    using T = TypeParam;
    Watchdog dog;
    Rig<T> rig(8, 0);
    const std::string long_line = xptest::pattern(24);
    std::string clean = long_line;
    for (char& c : clean)
        if (c == '\n')
            c = '.';
    put(rig.pair.b, "short\n" + clean.substr(0, 20));
    char* last = nullptr;
    char* line = T::line_ex(&rig.rd, &last, '\n', &rig.mb);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(text(line, last), "short");
    EXPECT_EQ(T::line_ex(&rig.rd, &last, '\n', &rig.mb), nullptr);
    EXPECT_EQ(rig.rd.lasterr_code, XP_IOERROR_READTIMEOUT);
    EXPECT_GT(xpmb_size(&rig.mb), 0u);
    put(rig.pair.b, clean.substr(20) + "\n");
    line = T::line_ex(&rig.rd, &last, '\n', &rig.mb);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(text(line, last), clean);
    EXPECT_EQ(*last, '\0');
    // Another memory buffer does not pick up a stale start.
    put(rig.pair.b, clean.substr(0, 20));
    EXPECT_EQ(T::line_ex(&rig.rd, &last, '\n', &rig.mb), nullptr);
    xp_membuf_t other;
    xp_init_membuf(&other, 16);
    xpmb_add_str(&other, "stale");
    put(rig.pair.b, "\n");
    line = T::line_ex(&rig.rd, &last, '\n', &other);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(text(line, last), clean.substr(0, 20).substr(xpmb_size(&rig.mb)));
    xp_close_membuf(&other);
}

// A memory buffer that refuses bytes ends the long line with an overflow.
TYPED_TEST(BothReaders, LongLineRefusedByMemoryBuffer)
{
    using T = TypeParam;
    Watchdog dog;
    Rig<T> rig(8, 1000);
    xpmb_set_maxlength(&rig.mb, 10);
    put(rig.pair.b, std::string(30, 'x') + "\nok\n");
    char* last = nullptr;
    EXPECT_EQ(T::line_ex(&rig.rd, &last, '\n', &rig.mb), nullptr);
    EXPECT_EQ(rig.rd.lasterr_code, XP_IOERROR_OVERFLOW);
}

// ---- The in-place reader --------------------------------------------------

TEST(Readbuf, ReadLineStripsOneCarriageReturn)
{
    Watchdog dog;
    Rig<InPlace> rig(16, 1000);
    put(rig.pair.b, "abc\r\n\r\n\nab\r\r\n\r");
    struct Case {
        const char* want;
        size_t len;
    } cases[] = {{"abc", 3}, {"", 0}, {"", 0}, {"ab\r", 3}};
    for (const Case& c : cases) {
        char* last = nullptr;
        char* line = xprb_read_line(&rig.rd, &last);
        ASSERT_NE(line, nullptr) << c.want;
        EXPECT_EQ(text(line, last), std::string(c.want, c.len));
        EXPECT_EQ(*last, '\0');
    }
    // A lone CR with no LF is no line; *ppLast is left alone.
    rig.rd.timeout = 0;
    char* untouched = reinterpret_cast<char*>(&rig);
    char* last = untouched;
    EXPECT_EQ(xprb_read_line(&rig.rd, &last), nullptr);
    EXPECT_EQ(last, untouched);
}

TEST(Readbuf, PatternLeavesTheRestBuffered)
{
    Watchdog dog;
    Rig<InPlace> rig(64, 1000);
    put(rig.pair.b, "head\r\n\r\nbody");
    char* last = nullptr;
    char* rec = InPlace::pattern(&rig.rd, &last, "\r\n\r\n");
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec, "head");
    EXPECT_EQ(last, rec + 4);
    int n = 0;
    char* rest = InPlace::bufdata(&rig.rd, &n);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(std::string(rest, static_cast<size_t>(n)), "body");
    EXPECT_EQ(InPlace::bufdata(&rig.rd, &n), nullptr);
    EXPECT_EQ(n, 0);
}

TEST(Readbuf, ReadUptoHandsOutAtMostMax)
{
    Watchdog dog;
    Rig<InPlace> rig(16, 1000);
    put(rig.pair.b, "abcde");
    int n = 0;
    char* p = static_cast<char*>(xprb_read_upto(&rig.rd, &n, 3));  // fresh read, 2 left over
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), "abc");
    p = static_cast<char*>(xprb_read_upto(&rig.rd, &n, 3));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), "de");
    put(rig.pair.b, "12345\n");
    char* last = nullptr;
    ASSERT_NE(xprb_read_to_delimiter(&rig.rd, &last, '\n'), nullptr);
    put(rig.pair.b, "vwxyz");
    ASSERT_NE(xprb_read_all(&rig.rd, 1), nullptr);
    p = static_cast<char*>(xprb_read_upto(&rig.rd, &n, 2));  // from the buffer
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), "wx");
    EXPECT_EQ(InPlace::buffered(&rig.rd), 2);
}

// Pushing bytes back while a line is half read keeps the half line behind
// them.
TEST(Readbuf, UnreadKeepsHalfReadLine)
{
    Watchdog dog;
    Rig<InPlace> rig(16, 0);
    put(rig.pair.b, "hello wo");
    char* last = nullptr;
    EXPECT_EQ(xprb_read_line(&rig.rd, &last), nullptr);
    EXPECT_EQ(rig.rd.lasterr_code, XP_IOERROR_READTIMEOUT);
    ASSERT_TRUE(xprb_unread(&rig.rd, "X\n", 2));
    char* line = xprb_read_line(&rig.rd, &last);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "X");
    put(rig.pair.b, "rld\n");
    line = xprb_read_line(&rig.rd, &last);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "hello world");
}

// A line that starts near the end of the buffer and is not complete there
// moves to its start and is completed by the next read.
TEST(Readbuf, LineMovesToBufferStart)
{
    Watchdog dog;
    Rig<InPlace> rig(8, 0);
    put(rig.pair.b, "0123456\n012345\nabc");  // the first read takes 16 bytes, up to the a
    char* last = nullptr;
    ASSERT_NE(xprb_read_line(&rig.rd, &last), nullptr);
    ASSERT_NE(xprb_read_line(&rig.rd, &last), nullptr);
    EXPECT_EQ(xprb_read_line(&rig.rd, &last), nullptr);
    put(rig.pair.b, "defg\n");
    char* line = xprb_read_line(&rig.rd, &last);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "abcdefg");
    EXPECT_EQ(line, rig.rd.buf);
}

// ---- The copying reader ---------------------------------------------------

TEST(Readbuf2, ReadAllGoesOnFromGatheredBytes)
{
    Watchdog dog;
    AreaSize area(3);
    Rig<Copying> rig(8, 0);
    put(rig.pair.b, "abcd");
    EXPECT_EQ(xprb2_read_all(&rig.rd, 6), nullptr);
    EXPECT_EQ(rig.rd.chunkbuf.pos - rig.rd.chunkbuf.buf, 4);
    put(rig.pair.b, "efgh");
    char* p = xprb2_read_all(&rig.rd, 6);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 6), "abcdef");
    int n = 0;
    p = static_cast<char*>(xprb2_read_bufdata(&rig.rd, &n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), "g");
    EXPECT_TRUE(xprb2_unread(&rig.rd, "zz", 0));
    EXPECT_EQ(Copying::buffered(&rig.rd), 0);
}

}  // namespace
