// Round trips per second of the tubrin and farlo clients on loopback, each
// against a plain blocking loop that sends the same request bytes in one
// send and reads the reply to its end, talking to the same light server
// thread. Targets: single-line requests at least 0.9x the plain loop; a
// 100-item list and a 100-row fetch_all at least 0.7x (the client also
// decodes and stores what the plain loop only reads).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "app/farlo.h"
#include "app/tubrin.h"

namespace {

// Accepts one connection and answers each request line with the reply its
// first byte selects, until the client closes.
class Server {
public:
    // Keeps the reply for each request letter; the server thread is the only code that reads or
    // changes the map after construction, so no locking is needed.
    explicit Server(std::map<char, std::string> replies) : replies_(std::move(replies))
    {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port stays zero from value-initialisation, so bind takes any free loopback port;
        // getsockname then writes the chosen port back into sin, which is why len must hold its
        // size first.
        socklen_t len = sizeof sin;
        // Any failure in socket setup aborts the whole run, since no benchmark using this server
        // can measure anything without it.
        if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(lfd_, 4) != 0 ||
            getsockname(lfd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
            abort();
        port_ = ntohs(sin.sin_port);
        // The thread starts last, once port_ is set; serve blocks in accept until the benchmark's
        // single client connects.
        thread_ = std::thread([this] { serve(); });
    }
    ~Server()
    {
        // join returns only after serve sees end of file or a read error, so the client's
        // connection must be closed before the Server goes out of scope, as run_plain does with
        // close(fd).
        thread_.join();
        close(lfd_);
    }
    int port() const { return port_; }

private:
    void serve()
    {
        // Exactly one connection is accepted, so each Server instance serves one client for its
        // whole life.
        const int fd = accept(lfd_, nullptr, nullptr);
        if (fd < 0)
            abort();
        std::string in;
        char buf[65536];
        // Bytes pile up in `in` because one read can hold several request lines or only part of
        // one; a 16384-byte PUT line may span several reads.
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            in.append(buf, static_cast<size_t>(n));
            size_t start = 0, lf;
            while ((lf = in.find('\n', start)) != std::string::npos) {
                // operator[] is used, so a first byte with no entry inserts an empty string and
                // sends a zero-length reply.
                const std::string& r = replies_[in[start]];
                // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE; any
                // short or failed send aborts.
                if (send(fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size()))
                    abort();
                start = lf + 1;
            }
            // Only fully answered lines are dropped; for example after reading "GET a\nPU" one
            // reply is sent and "PU" is kept for the next read.
            in.erase(0, start);
        }
        close(fd);
    }

    std::map<char, std::string> replies_;
    int lfd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

int plain_connect(int port)
{
    // Blocking TCP socket to the loopback port; any failure aborts.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
        abort();
    return fd;
}

// One send of the request, then reads until the reply ends with `end`.
void plain_round_trip(int fd, const std::string& request, const char* end, std::string& in)
{
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        abort();
    // The same string is reused each round trip, so after its first growth it keeps its capacity
    // and the plain loop stops allocating.
    in.clear();
    // The size check before compare stops in.size() - elen from wrapping below zero on a short
    // first read. The "\n\n" marker only matches at the true end of list and row replies because
    // none of their body lines is empty.
    const size_t elen = strlen(end);
    char buf[65536];
    do {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            abort();
        in.append(buf, static_cast<size_t>(n));
    } while (in.size() < elen || in.compare(in.size() - elen, elen, end) != 0);
}

void run_plain(benchmark::State& state, std::map<char, std::string> replies, const std::string& request,
               const char* end)
{
    // The server is declared before the connection so it outlives close(fd), letting serve see end
    // of file and the destructor's join return.
    Server server(std::move(replies));
    const int fd = plain_connect(server.port());
    std::string in;
    for (auto _ : state)
        plain_round_trip(fd, request, end, in);
    close(fd);
    // One item is one request and its complete reply.
    state.SetItemsProcessed(state.iterations());
}

// Client buffer size, the same 64 KiB as the server's and plain reader's read buffers.
constexpr int kBufsz = 65536;

std::string list_reply(int n)
{
    // Status line, one line per entry, then an empty line; for n = 2 this gives "200
    // \nkey#_0=value#>0\nkey#_1=value#>7\n\n".
    std::string r = "200 \n";
    for (int i = 0; i < n; ++i)
        r += "key#_" + std::to_string(i) + "=value#>" + std::to_string(i * 7) + "\n";
    return r + "\n";
}

std::string rows_reply(int n)
{
    // Same framing as list_reply; for n = 1 this gives "200 \n0,name#/0,#0,some text\n\n".
    std::string r = "200 \n";
    for (int i = 0; i < n; ++i)
        r += std::to_string(i) + ",name#/" + std::to_string(i) + ",#0,some text\n";
    return r + "\n";
}

// ---- tubrin -------------------------------------------------------------------------

void BM_TubrinGet(benchmark::State& state)
{
    // range(0) is 16 or 16384, so the GET reply carries a value of that many 'v' bytes.
    const std::string value(static_cast<size_t>(state.range(0)), 'v');
    Server server({{'G', "200 " + value + "\n"}});
    xp_tubrin_t* tb = xp_create_tubrin("127.0.0.1", server.port(), kBufsz, 5000);
    if (xptb_connect(tb) != XP_TR_SUCCESS)
        abort();
    // The client connects and binds to "bk" outside the timed loop, so only the get itself is
    // measured.
    xptb_bind(tb, "bk");
    for (auto _ : state) {
        char* v = nullptr;
        if (xptb_get(tb, "itemkey", &v) != XP_TR_SUCCESS)
            abort();
        // Keeps the returned value pointer from being optimised away.
        benchmark::DoNotOptimize(v);
    }
    xp_destroy_tubrin(tb);
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainGet(benchmark::State& state)
{
    const std::string value(static_cast<size_t>(state.range(0)), 'v');
    // A single-line reply, so the plain reader stops at the first newline.
    run_plain(state, {{'G', "200 " + value + "\n"}}, "GET bk itemkey\n", "\n");
}

void BM_TubrinPut(benchmark::State& state)
{
    const std::string value(static_cast<size_t>(state.range(0)), 'v');
    // The reply ignores the value, so the measured cost grows with the size of the request being
    // sent rather than with the reply.
    Server server({{'P', "200 \n"}});
    xp_tubrin_t* tb = xp_create_tubrin("127.0.0.1", server.port(), kBufsz, 5000);
    if (xptb_connect(tb) != XP_TR_SUCCESS)
        abort();
    xptb_bind(tb, "bk");
    for (auto _ : state)
        if (xptb_put(tb, "itemkey", value.c_str()) != XP_TR_SUCCESS)
            abort();
    xp_destroy_tubrin(tb);
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainPut(benchmark::State& state)
{
    const std::string value(static_cast<size_t>(state.range(0)), 'v');
    // The request line carries the whole value, 16 or 16384 bytes plus the prefix.
    run_plain(state, {{'P', "200 \n"}}, "PUT bk itemkey=" + value + "\n", "\n");
}

void BM_TubrinList100(benchmark::State& state)
{
    Server server({{'L', list_reply(100)}});
    xp_tubrin_t* tb = xp_create_tubrin("127.0.0.1", server.port(), kBufsz, 5000);
    if (xptb_connect(tb) != XP_TR_SUCCESS)
        abort();
    xptb_bind(tb, "bk");
    for (auto _ : state) {
        xp_hashtable_t* ht = nullptr;
        // The table is built and destroyed each iteration, so its allocation and teardown count
        // against the client.
        if (xptb_get_all(tb, &ht, XP_HASH_SIZE_100) != XP_TR_SUCCESS)
            abort();
        xp_destroy_hashtable(ht);
    }
    xp_destroy_tubrin(tb);
    state.SetItemsProcessed(state.iterations());
}

// A list reply ends with an empty line, hence the "\n\n" marker.
void BM_PlainList100(benchmark::State& state) { run_plain(state, {{'L', list_reply(100)}}, "LST bk\n", "\n\n"); }

// ---- farlo ----------------------------------------------------------------------------

void BM_FarloOneRow(benchmark::State& state)
{
    // Both farlo benchmarks answer requests starting with '*', matching the plain request "*select
    // a,b\n".
    Server server({{'*', rows_reply(1)}});
    xp_farlo_t* fl = xp_create_farlo("127.0.0.1", server.port(), kBufsz, 5000);
    if (xpfl_connect(fl) != XP_FR_SUCCESS)
        abort();
    for (auto _ : state) {
        // Opens the statement and fetches the single row; column 1 is read so the fetched data is
        // actually used.
        if (xpfl_stmt_open(fl, "select", 2, "a", "b") != XP_FR_SUCCESS || xpfl_stmt_fetch(fl) != XP_FR_SUCCESS)
            abort();
        benchmark::DoNotOptimize(xpfl_stmt_get_column(fl, 1));
        // rows_reply(1) holds one row, so a second fetch must report no more data; anything else
        // aborts.
        if (xpfl_stmt_fetch(fl) != XP_FR_SUCCESS_NODATA)
            abort();
    }
    xp_destroy_farlo(fl);
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainOneRow(benchmark::State& state) { run_plain(state, {{'*', rows_reply(1)}}, "*select a,b\n", "\n\n"); }

void BM_FarloFetchAll100(benchmark::State& state)
{
    Server server({{'*', rows_reply(100)}});
    xp_farlo_t* fl = xp_create_farlo("127.0.0.1", server.port(), kBufsz, 5000);
    if (xpfl_connect(fl) != XP_FR_SUCCESS)
        abort();
    for (auto _ : state) {
        char** res;
        int ncol, nrow;
        if (xpfl_stmt_open(fl, "select", 2, "a", "b") != XP_FR_SUCCESS ||
            xpfl_stmt_fetch_all(fl, &res, &ncol, &nrow) != XP_FR_SUCCESS)
            abort();
        // Keeps the fetched result array from being optimised away.
        benchmark::DoNotOptimize(res);
    }
    xp_destroy_farlo(fl);
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainFetch100(benchmark::State& state)
{
    run_plain(state, {{'*', rows_reply(100)}}, "*select a,b\n", "\n\n");
}

// Value sizes of 16 and 16384 bytes; wall-clock time is used because most of each round trip is
// spent waiting for the server thread.
BENCHMARK(BM_TubrinGet)->Arg(16)->Arg(16384)->UseRealTime();
BENCHMARK(BM_PlainGet)->Arg(16)->Arg(16384)->UseRealTime();
BENCHMARK(BM_TubrinPut)->Arg(16)->Arg(16384)->UseRealTime();
BENCHMARK(BM_PlainPut)->Arg(16)->Arg(16384)->UseRealTime();
BENCHMARK(BM_FarloOneRow)->UseRealTime();
BENCHMARK(BM_PlainOneRow)->UseRealTime();
BENCHMARK(BM_TubrinList100)->UseRealTime();
BENCHMARK(BM_PlainList100)->UseRealTime();
BENCHMARK(BM_FarloFetchAll100)->UseRealTime();
BENCHMARK(BM_PlainFetch100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
