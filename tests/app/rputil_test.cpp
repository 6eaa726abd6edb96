// Resource-pool file functions: registration of descriptors, streams and
// interface objects, and the loader, whose failures must leave the pool and
// the process's descriptors exactly as they were.
#include "app/rputil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
#include <io.h>
#include <filesystem>
#else
#include <signal.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/log_capture.h"
#include "support/stress.h"
#include "support/watchdog.h"

namespace {

using xptest::count_open_fds;
using xptest::LogCapture;
using xptest::Watchdog;

#if defined(_WIN32)
// Whether fd is an open descriptor of the runtime library.
bool fd_is_open(int fd) { return _get_osfhandle(fd) != -1; }

// A fresh directory under the system's temporary directory.
class TempDir {
public:
    TempDir()
    {
        static int serial = 0;
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            const auto p = base / ("xp_rputil_" + std::to_string(GetCurrentProcessId()) + "_" +
                                   std::to_string(++serial));
            if (CreateDirectoryA(p.string().c_str(), nullptr)) {
                path_ = p.string();
                break;
            }
            if (GetLastError() != ERROR_ALREADY_EXISTS) {
                ADD_FAILURE() << "no temporary directory";
                path_ = base.string();
                break;
            }
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
#else
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/xp_rputil_XXXXXX";
        const char* d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        path_ = d ? d : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
#endif
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& data) const
    {
        const std::string p = file(name);
        FILE* f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        return p;
    }

private:
    std::string path_;
};

struct Pool {
    Pool() { xp_init_respool(&rp); }
    ~Pool() { xp_close_respool(&rp); }
    xp_respool_t rp;
    xp_respool_t* operator&() { return &rp; }
};

// ---- Registration ------------------------------------------------------------

TEST(RputilTest, DescriptorsAndStreamsCloseWithThePool)
{
    TempDir dir;
    const std::string f = dir.write("f", "data");
    const int fds_before = count_open_fds();
    Pool pool;
    EXPECT_EQ(xprp_add_file(&pool, -1), -1);
    EXPECT_EQ(pool.rp.cnt, 0);
    const int fd = xprp_open(&pool, f.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(xprp_open(&pool, dir.file("missing").c_str(), O_RDONLY, 0), -1);
    FILE* s = xprp_fopen(&pool, f.c_str(), "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(xprp_fopen(&pool, dir.file("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(pool.rp.cnt, 2);
    EXPECT_EQ(count_open_fds(), fds_before + 2);
    xprp_clear(&pool);
    EXPECT_EQ(count_open_fds(), fds_before);
    EXPECT_FALSE(fd_is_open(fd));
}

TEST(RputilTest, DescriptorZeroIsRegisteredToo)
{
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
#if defined(_WIN32)
    const int devnull = open("NUL", O_RDONLY);
#else
    const int devnull = open("/dev/null", O_RDONLY);
#endif
    ASSERT_GE(dup2(devnull, 0), 0);
    close(devnull);
    {
        Pool pool;
        EXPECT_EQ(xprp_add_file(&pool, 0), 0);
        EXPECT_EQ(pool.rp.cnt, 1);
        EXPECT_EQ(pool.rp.rpbuf[0].pobj, nullptr);  // descriptor 0 rides as a null pointer
    }
    EXPECT_FALSE(fd_is_open(0));  // closed with the pool
    dup2(saved, 0);
    close(saved);
}

struct Probe {
    xpi_root root;
    std::vector<int>* log;
    int id;
    static void destroy(void* self)
    {
        auto* p = static_cast<Probe*>(self);
        p->log->push_back(p->id);
    }
};

TEST(RputilTest, InterfacesAreDestroyedOnceNewestFirst)
{
    std::vector<int> log;
    Probe a{{Probe::destroy}, &log, 1}, b{{Probe::destroy}, &log, 2};
    Pool pool;
    EXPECT_EQ(xprp_add_interface(&pool, &a.root), &a.root);
    EXPECT_EQ(xprp_add_interface(&pool, nullptr), nullptr);  // nothing to destroy later
    EXPECT_EQ(xprp_add_interface(&pool, &b.root), &b.root);
    EXPECT_EQ(pool.rp.cnt, 2);
    xprp_clear(&pool);
    xprp_clear(&pool);
    EXPECT_EQ(log, (std::vector<int>{2, 1}));
}

// ---- Loading -------------------------------------------------------------------------

TEST(RputilTest, LoadsWholeFilesAddingOnlyTheBlock)
{
    TempDir dir;
    const int fds_before = count_open_fds();
    Pool pool;
    for (const std::string& data : {std::string(), std::string("text"), xptest::pattern(300000)}) {
        SCOPED_TRACE(data.size());
        const std::string f = dir.write("f" + std::to_string(data.size()), data);
        const int cnt = pool.rp.cnt;
        xp_mem_chunk_t mc{nullptr, 99};
        ASSERT_TRUE(xprp_load_file(&pool, f.c_str(), &mc));
        ASSERT_EQ(mc.size, data.size());
        EXPECT_EQ(std::string(static_cast<char*>(mc.data), mc.size), data);
        EXPECT_EQ(static_cast<char*>(mc.data)[mc.size], '\0');
        EXPECT_EQ(pool.rp.cnt, cnt + 1);
        EXPECT_EQ(pool.rp.rpbuf[cnt].pobj, mc.data);
        EXPECT_EQ(count_open_fds(), fds_before);
    }
}

TEST(RputilTest, FailedLoadsLeaveNothingBehind)
{
    Watchdog wd;
    TempDir dir;
    // Makes a file that only claims a size (sparse, so it costs no disk);
    // returns why it could not, or "" once made.
#if defined(_WIN32)
    // No FIFOs; a directory cannot even be opened there.
    ASSERT_TRUE(CreateDirectoryA(dir.file("dir").c_str(), nullptr));
    auto sparse = [](const std::string& path, long long size) -> std::string {
        const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
        EXPECT_GE(fd, 0);
        const errno_t err = _chsize_s(fd, size);
        _close(fd);
        return err == 0 ? "" : strerror(err);
    };
#else
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    mkdir(dir.file("dir").c_str(), 0700);
    auto sparse = [](const std::string& path, long long size) -> std::string {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        // Past a file-size limit the kernel also sends SIGXFSZ, which would
        // end the test program; the refused call is all this needs to see.
        struct sigaction ignore {}, saved {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &saved);
        const int err = ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
        sigaction(SIGXFSZ, &saved, nullptr);
        close(fd);
        return err == 0 ? "" : strerror(err);
    };
#endif
    struct Case {
        std::string path;
        std::string log;  // the start of the logged line
    };
#if defined(_WIN32)
    // No FIFO, no permission bits that keep the owner out, and a directory
    // fails at the open (EACCES).
    std::vector<Case> cases = {
        {dir.file("missing"), "open(" + dir.file("missing") + ") : 2 "},
        {dir.file("dir"), "open(" + dir.file("dir") + ") : 13 "},
    };
#else
    std::vector<Case> cases = {
        {dir.file("missing"), "open(" + dir.file("missing") + ") : 2 "},
        {dir.file("dir"), "<" + dir.file("dir") + "> is not a regular file."},
        {fifo, "<" + fifo + "> is not a regular file."},
    };
    // Permission bits keep out only a process without the right to pass
    // over them (root, or any process holding that capability, reads it
    // anyway): ask the system rather than guess from the user id.
    const std::string unreadable = dir.write("unreadable", "secret");
    chmod(unreadable.c_str(), 0);
    const int probe = open(unreadable.c_str(), O_RDONLY);
    if (probe >= 0)
        close(probe);
    else
        cases.push_back({unreadable, "open(" + unreadable + ") : 13 "});
#endif
    // A process limit on file size (or a file system without sparse files
    // this large) refuses these; such a case is left out and said so,
    // rather than failing on the machine instead of on the library.
    const struct {
        const char* name;
        long long size;
        const char* log;  // the logged line after the path
    } sizes[] = {
        {"intmax", INT_MAX, " is too large: 2147483647 bytes."},
        {"big", (4LL << 30) + 1, " is too large: 4294967297 bytes."},
    };
    for (const auto& sc : sizes) {
        const std::string path = dir.file(sc.name);
        const std::string why = sparse(path, sc.size);
        if (why.empty())
            cases.push_back({path, "<" + path + ">" + sc.log});
        else
            std::fprintf(stderr, "note: no sparse file %s could be made here (%s); its case is left out\n",
                         sc.name, why.c_str());
    }
    Pool pool;
    char* held = static_cast<char*>(xprp_malloc(&pool, 8));
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.path);
        const int fds_before = count_open_fds();
        LogCapture logs;
        xp_mem_chunk_t mc{reinterpret_cast<void*>(1), 7};
        EXPECT_FALSE(xprp_load_file(&pool, tc.path.c_str(), &mc));
        EXPECT_EQ(mc.data, reinterpret_cast<void*>(1));
        EXPECT_EQ(mc.size, 7u);
        EXPECT_EQ(pool.rp.cnt, 1);
        EXPECT_EQ(pool.rp.rpbuf[0].pobj, held);
        EXPECT_EQ(count_open_fds(), fds_before);
        ASSERT_EQ(logs.records().size(), 1u);
        EXPECT_EQ(logs.records()[0].category, "|RUTL|");
        EXPECT_EQ(logs.records()[0].message.rfind(tc.log, 0), 0u) << logs.records()[0].message;
    }
}

// While a thread keeps renaming a FIFO and two files over the path, no load
// blocks and every success holds one whole file. The loads go on until they
// have met each kind of file and many of them have had a rename land while
// they ran: on a busy machine the renaming thread may not even have started
// when a fixed number of loads is over.
TEST(RputilTest, LoadsWhileThePathIsRenamedOver)
{
    // How long the loads take to meet all that depends on how often the two
    // threads run at once; the limit is only there for a load that blocks.
    Watchdog wd;
    TempDir dir;
    const std::string path = dir.file("target");
    const std::string a(70000, 'a'), b(5000, 'b');
    const std::string src_a = dir.write("src_a", a), src_b = dir.write("src_b", b);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> renames{0};
    std::thread renamer([&] {
        const std::string tmp = dir.file("tmp");
        for (unsigned i = 0; !stop.load(); ++i) {
#if defined(_WIN32)
            // No FIFOs: the two files take turns. A replacement fails while
            // the loader holds the file open, and is simply tried again.
            DeleteFileA(tmp.c_str());
            CreateHardLinkA(tmp.c_str(), (i % 2 ? src_b : src_a).c_str(), nullptr);
            // A refused one still met a load, which is what is counted.
            MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
            ++renames;
#else
            unlink(tmp.c_str());
            switch (i % 3) {
            case 0: link(src_a.c_str(), tmp.c_str()); break;
            case 1: link(src_b.c_str(), tmp.c_str()); break;
            default: mkfifo(tmp.c_str(), 0600); break;
            }
            rename(tmp.c_str(), path.c_str());
            ++renames;
#endif
        }
    });
    LogCapture logs;  // the failures are expected here
    const int fds_before = count_open_fds();
    bool saw_a = false, saw_b = false;
#if defined(_WIN32)
    bool saw_fifo = true;  // no FIFOs there
#else
    bool saw_fifo = false;
#endif
    int overlapped = 0;  // loads during which the other thread renamed
    const int enough = xptest::stress(3000);
    Pool pool;
    for (int i = 0; i < enough || !saw_a || !saw_b || !saw_fifo || overlapped < enough / 10; ++i) {
        const int cnt = pool.rp.cnt;
        const unsigned renames_before = renames.load();
        xp_mem_chunk_t mc{};
        const bool ok = xprp_load_file(&pool, path.c_str(), &mc);
        if (renames.load() != renames_before)
            ++overlapped;
        if (ok) {
            const std::string got(static_cast<char*>(mc.data), mc.size);
            ASSERT_TRUE(got == a || got == b) << mc.size;
            (got == a ? saw_a : saw_b) = true;
            ASSERT_EQ(pool.rp.cnt, cnt + 1);
            // Only the count matters; the blocks would pile up otherwise.
            xprp_pop_ex(&pool, cnt - 1);
        } else {
            ASSERT_EQ(pool.rp.cnt, cnt);
            for (const xptest::LogRecord& r : logs.records())
                if (r.message == "<" + path + "> is not a regular file.")
                    saw_fifo = true;
            logs.clear();
        }
    }
    stop = true;
    renamer.join();
    EXPECT_EQ(count_open_fds(), fds_before);
}

}  // namespace
