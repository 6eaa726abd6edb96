/* Resource-pool file functions; see app/rputil.h. */
#include "app/rputil.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "io/ioutil.h"

namespace {

/* A descriptor travels in the entry's pointer as its integer value; 0 is a
 * null pointer and still a descriptor to close. */
void __close_fd(void* p) { xp_file_close(static_cast<int>(reinterpret_cast<intptr_t>(p))); }
void __close_file(void* p) { fclose(static_cast<FILE*>(p)); }
void __destroy_interface(void* p) { static_cast<xpi_root*>(p)->destroy(p); }

/* A descriptor the loader reads and never registers, so that a success adds
 * only the block to the pool. */
class LoadFd {
public:
    explicit LoadFd(int fd) : fd_(fd) {}
    ~LoadFd()
    {
        if (fd_ >= 0)
            xp_file_close(fd_);
    }
    LoadFd(const LoadFd&) = delete;
    LoadFd& operator=(const LoadFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

#define RPUTL_LOG(...) XP_LOG(XP_LOGCATE_RPUTL, __VA_ARGS__)

}  // namespace

int xprp_add_file(xp_respool_t* self, int fd)
{
    if (fd >= 0)
        xprp_add(self, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), __close_fd);
    return fd;
}

int xprp_open(xp_respool_t* self, const char* file, int flags, int mode)
{
    return xprp_add_file(self, xp_file_open(file, flags, mode));
}

FILE* xprp_fopen(xp_respool_t* self, const char* file, const char* mode)
{
    return static_cast<FILE*>(__xprp_add_if_object_is_not_null_(self, fopen(file, mode), __close_file));
}

xpi_root* xprp_add_interface(xp_respool_t* self, xpi_root* intf)
{
    /* A null object has no destroy slot to call at release. */
    return static_cast<xpi_root*>(__xprp_add_if_object_is_not_null_(self, intf, __destroy_interface));
}

xp_bool xprp_load_file(xp_respool_t* self, const char* file, xp_mem_chunk_t* mc)
{
    const int idx = xprp_last_index(self);
    /* Type and size come from the descriptor that is read, not from the path,
     * which may be renamed over in between. Non-blocking, so that a FIFO put
     * there cannot make the open wait for a writer; reads of a regular file
     * are not affected. */
    LoadFd fd(xp_file_open(file, O_RDONLY | XP_O_NONBLOCK | XP_O_CLOEXEC, 0));
    if (fd.get() < 0) {
        const int err = errno;
        RPUTL_LOG("open(%s) : %d %s", file, err, strerror(err));
        return xp_false;
    }
    xp_bool regular;
    long long size;
    if (xp_file_info(fd.get(), &regular, &size) != 0) {
        const int err = errno;
        RPUTL_LOG("stat(%s) : %d %s", file, err, strerror(err));
        return xp_false;
    }
    if (!regular) {
        RPUTL_LOG("<%s> is not a regular file.", file);
        return xp_false;
    }
    /* The block and the read count are ints; a size of INT_MAX would leave no
     * room for the closing NUL. */
    if (size >= INT_MAX) {
        RPUTL_LOG("<%s> is too large: %lld bytes.", file, size);
        return xp_false;
    }
    char* data = static_cast<char*>(xprp_malloc(self, static_cast<int>(size) + 1));
    if (data == nullptr) {
        RPUTL_LOG("xprp_malloc(%s) : out of memory for %lld bytes", file, size + 1);
        xprp_pop_ex(self, idx);
        return xp_false;
    }
    const int n = xp_read_all(fd.get(), data, static_cast<int>(size), -1);
    if (n < 0) {
        const int err = errno;
        RPUTL_LOG("xp_read_all(%s) : %s (%d=%s)", file, xp_ioerror_str(n), err, strerror(err));
        xprp_pop_ex(self, idx);
        return xp_false;
    }
    data[size] = '\0';
    mc->data = data;
    mc->size = static_cast<size_t>(size);
    return xp_true;
}
