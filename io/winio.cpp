// The Windows descriptor layer: Winsock started when the DLL is loaded, the
// poll function chosen then (the system's WSAPoll, looked up by name so the
// DLL also loads where it is missing, or an emulation over select), and
// reads and writes that serve runtime-library descriptors and sockets alike.
#if defined(_WIN32)

#include <winsock2.h>
#include <windows.h>
#include <io.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "io/ioutil.h"

#if !defined(XP_WINIO_TEST)
xp_win32_poll_fn __xp_win32_poll;
#endif

namespace {

// A descriptor set of any size: Winsock's fd_set is a count and an array
// that select reads as far as the count says, so a larger array works with
// select and FD_ISSET alike. The fixed one holds only 64 sockets.
class socket_set {
public:
    explicit socket_set(unsigned int capacity)
        : raw_(static_cast<fd_set*>(std::malloc(offsetof(fd_set, fd_array) + (capacity ? capacity : 1) * sizeof(SOCKET))))
    {
        if (raw_)
            raw_->fd_count = 0;
    }
    ~socket_set() { std::free(raw_); }
    socket_set(const socket_set&) = delete;
    socket_set& operator=(const socket_set&) = delete;

    bool ok() const { return raw_ != nullptr; }
    fd_set* get() const { return raw_->fd_count ? raw_ : nullptr; }
    void add(SOCKET s)
    {
        for (u_int i = 0; i < raw_->fd_count; i++)
            if (raw_->fd_array[i] == s)
                return;
        raw_->fd_array[raw_->fd_count++] = s;
    }
    bool has(SOCKET s) const { return raw_->fd_count && FD_ISSET(s, raw_); }

private:
    fd_set* raw_;
};

int WSAAPI __xp_poll_wrapper(struct pollfd* pfds, unsigned int nfds, int timeout)
{
    socket_set rd(nfds), wr(nfds), ex(nfds);
    if (!rd.ok() || !wr.ok() || !ex.ok()) {
        WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
        return -1;
    }
    for (unsigned int i = 0; i < nfds; i++) {
        const SOCKET s = pfds[i].fd;
        // A negative descriptor is skipped, as by poll.
        if (static_cast<int>(s) < 0)
            continue;
        if (pfds[i].events & (POLLRDNORM | POLLRDBAND))
            rd.add(s);
        if (pfds[i].events & POLLWRNORM)
            wr.add(s);
        ex.add(s);
    }
    timeval tv{};
    timeval* tvp = nullptr;
    if (timeout >= 0) {
        tv.tv_sec = timeout / 1000;
        tv.tv_usec = timeout % 1000 * 1000;
        tvp = &tv;
    }
    int r;
    if (!ex.get()) {
        // select refuses three empty sets; poll on nothing just waits.
        Sleep(timeout >= 0 ? static_cast<DWORD>(timeout) : INFINITE);
        r = 0;
    } else {
        r = select(0, rd.get(), wr.get(), ex.get(), tvp);
    }
    for (unsigned int i = 0; i < nfds; i++) {
        const SOCKET s = pfds[i].fd;
        short rev = 0;
        if (r > 0 && static_cast<int>(s) >= 0) {
            if (rd.has(s))
                rev |= POLLRDNORM | POLLRDBAND;
            if (wr.has(s))
                rev |= POLLWRNORM;
            if (ex.has(s))
                rev |= POLLPRI;
        }
        pfds[i].revents = rev;
    }
    return r;
}

#if defined(XP_WINIO_TEST)
}  // namespace
// Only the emulation, for the tests, which run where WSAPoll exists; the
// rest they take from the DLL.
int WSAAPI __xp_test_poll_wrapper(struct pollfd* pfds, unsigned int nfds, int timeout)
{
    return __xp_poll_wrapper(pfds, nfds, timeout);
}
#else

// Runs from the runtime's constructor list when the DLL is attached, after
// winpthreads has attached itself. Any failure leaves the library unusable,
// so it ends the process.
__attribute__((constructor)) void __initWinsock(void)
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 1), &data) != 0)
        abort();
    HMODULE ws2 = LoadLibraryExA("ws2_32.dll", nullptr, 0);
    if (!ws2)
        abort();
    // Never imported: the DLL must load on systems that lack it.
    FARPROC p = GetProcAddress(ws2, "WSAPoll");
    __xp_win32_poll = p ? reinterpret_cast<xp_win32_poll_fn>(reinterpret_cast<void (*)()>(p)) : __xp_poll_wrapper;
    // The DLL's own imports keep Winsock loaded.
    if (!FreeLibrary(ws2))
        abort();
}

// The system handle of a runtime-library descriptor, or null for anything
// else (a socket). Keeps errno: the lookup sets EBADF for every socket.
HANDLE crt_handle(int fd)
{
    const int saved = errno;
    const intptr_t h = _get_osfhandle(fd);
    errno = saved;
    // -2: a standard stream without a console or file behind it.
    if (h == reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE) || h == -2)
        return nullptr;
    return reinterpret_cast<HANDLE>(h);
}

DWORD clamp_count(size_t n) { return n > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(n); }

}  // namespace

bool __xp_is_crt_fd(int fd) { return fd >= 0 && crt_handle(fd) != nullptr; }

int xp_poll(struct pollfd* fds, unsigned int nfds, int timeout) { return __xp_win32_poll(fds, nfds, timeout); }

int xp_read(int fd, void* buf, size_t n)
{
    if (HANDLE h = crt_handle(fd)) {
        DWORD got = 0;
        if (ReadFile(h, buf, clamp_count(n), &got, nullptr))
            return static_cast<int>(got);
        // A pipe whose writer closed is the end of the data, as read() says.
        const DWORD err = GetLastError();
        return err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return recv(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(clamp_count(n)), 0);
}

int xp_write(int fd, const void* buf, size_t n)
{
    if (HANDLE h = crt_handle(fd)) {
        DWORD put = 0;
        return WriteFile(h, buf, clamp_count(n), &put, nullptr) ? static_cast<int>(put) : -1;
    }
    return send(static_cast<SOCKET>(fd), static_cast<const char*>(buf), static_cast<int>(clamp_count(n)), 0);
}
#endif  // XP_WINIO_TEST

#endif
