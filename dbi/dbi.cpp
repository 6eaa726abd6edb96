// The library's side of the database interface: the table of the five driver
// plug-ins, loading them by bare file name, their logging switches, creating
// connections, connection strings, custom data and statement lookup. The
// tables are plain globals: applications load and unload drivers before and
// after their threads use them.
#include "dbi/dbi.h"

#include <cstdio>
#include <cstring>

// The Windows build provides the same four loader calls over the system
// loader; only the file names differ.
#if defined(_WIN32)
#include <windows.h>
#define XP_DBI_MODSUFFIX ".dll"
#else
#include <dlfcn.h>
#define XP_DBI_MODSUFFIX ".so"
#endif

namespace {

#if defined(_WIN32)
// The POSIX loader calls over Kernel32, file-local: the DLL exports none of
// them. Binding is always done by the system at load time, so flags mean
// nothing here.
constexpr int RTLD_LAZY = 1;

void* dlopen(const char* name, int)
{
    return reinterpret_cast<void*>(LoadLibraryExA(name, nullptr, 0));
}

void* dlsym(void* p, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(p), name));
}

int dlclose(void* p) { return FreeLibrary(static_cast<HMODULE>(p)) ? 0 : -1; }

// The system's text for the thread's last error, unchanged (its CR LF too),
// cut to 1023 bytes. Always a text, also when nothing failed.
const char* dlerror()
{
    static char errmsg[1024];
    const DWORD err = GetLastError();
    char* text = nullptr;
    const DWORD len = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                         FORMAT_MESSAGE_FROM_SYSTEM,
                                     nullptr, err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                     reinterpret_cast<char*>(&text), 0, nullptr);
    if (len < 1 || !text)
        return "No error";
    const size_t n = len < sizeof errmsg - 1 ? len : sizeof errmsg - 1;
    std::memcpy(errmsg, text, n);
    errmsg[n] = '\0';
    LocalFree(text);
    return errmsg;
}
#endif

#if defined(XP_DBI_TEST)
}  // namespace

// The Windows tests compile this file once more for the four loader calls
// alone, which the DLL keeps file-local; everything else they take from the
// DLL.
void* __xp_test_dlopen(const char* name) { return dlopen(name, RTLD_LAZY); }
void* __xp_test_dlsym(void* p, const char* name) { return dlsym(p, name); }
int __xp_test_dlclose(void* p) { return dlclose(p); }
const char* __xp_test_dlerror() { return dlerror(); }
#else

using creator_fn = xp_dbi_t* (*)();
using logset_fn = void (*)(xp_bool);

struct _xp_dbimodule_t {
    const char* dlname;
    const char* ctorname;
    const char* logsetname;
};

constexpr _xp_dbimodule_t modules[XPDBI_NUMBER_OF_DBIKIND] = {
    {"quorvane_odbc" XP_DBI_MODSUFFIX, "xp_create_odbc", "xpodbc_set_logging"},
    {"quorvane_oci" XP_DBI_MODSUFFIX, "xp_create_oci", "xpoci_set_logging"},
    {"quorvane_mysql" XP_DBI_MODSUFFIX, "xp_create_mysql", "xpmysql_set_logging"},
    {"quorvane_nulldb" XP_DBI_MODSUFFIX, "xp_create_nulldb", "xpnulldb_set_logging"},
    {"quorvane_sqlite" XP_DBI_MODSUFFIX, "xp_create_sqlite", "xpsqlite_set_logging"},
};

void* dlhandles[XPDBI_NUMBER_OF_DBIKIND];
creator_fn dbi_creators[XPDBI_NUMBER_OF_DBIKIND];
logset_fn logging_setters[XPDBI_NUMBER_OF_DBIKIND];

bool valid_kind(xp_dbikind_t kind) { return kind >= 0 && kind < XPDBI_NUMBER_OF_DBIKIND; }

void unload(int k)
{
    dlclose(dlhandles[k]);
    dlhandles[k] = nullptr;
    dbi_creators[k] = nullptr;
    logging_setters[k] = nullptr;
}

// A field that holds the separator would shift every field behind it in the
// driver's parser, so the ':'-separated forms refuse it outright.
bool separable(const char* s) { return s == nullptr || std::strchr(s, ':') == nullptr; }

const char* or_empty(const char* s) { return s ? s : ""; }

template <class... Args>
char* write_connstr(char* buf, int bufsz, const char* fmt, Args... args)
{
    std::snprintf(buf, static_cast<size_t>(bufsz - 1), fmt, args...);
    buf[bufsz - 1] = '\0';
    return buf;
}

void bind_custom(void** data, void (**unbind)(void*), void* newdata, void (*newunbind)(void*))
{
    // The same pointer again is kept, not released: releasing it and then
    // storing it would leave the object holding freed data.
    if (*data && *unbind && *data != newdata)
        (*unbind)(*data);
    *data = newdata;
    *unbind = newunbind;
}

}  // namespace

extern "C" {

void xpdbi_modinit(xp_dbikind_t kind)
{
    if (!valid_kind(kind))
        return;
    const _xp_dbimodule_t& m = modules[kind];
    if (m.dlname == nullptr || dlhandles[kind] != nullptr)
        return;
    void* h = dlopen(m.dlname, RTLD_LAZY);
    if (h == nullptr) {
        const char* err = dlerror();
        XP_LOG(XP_LOGCATE_DBI, "Opening db module <%s> failed: %s", m.dlname, err ? err : "");
        return;
    }
    dlhandles[kind] = h;
    dbi_creators[kind] = reinterpret_cast<creator_fn>(dlsym(h, m.ctorname));
    logging_setters[kind] = reinterpret_cast<logset_fn>(dlsym(h, m.logsetname));
    if (dbi_creators[kind] == nullptr || logging_setters[kind] == nullptr) {
        XP_LOG(XP_LOGCATE_DBI, "Invalid module <%s>: unable to find connection creator.\n", m.dlname);
        unload(kind);
    }
}

void xpdbi_modinit_all(void)
{
    for (int k = 0; k < XPDBI_NUMBER_OF_DBIKIND; k++)
        xpdbi_modinit(static_cast<xp_dbikind_t>(k));
}

void xpdbi_modfini(void)
{
    // The OCI client library cannot be unloaded safely once initialised, so
    // its driver stays for the life of the process.
    for (int k = 0; k < XPDBI_NUMBER_OF_DBIKIND; k++)
        if (k != XP_DBIKIND_OCI && dlhandles[k] != nullptr)
            unload(k);
}

void xpdbi_set_logging(xp_dbikind_t kind, xp_bool flag)
{
    if (valid_kind(kind) && logging_setters[kind] != nullptr)
        logging_setters[kind](flag);
}

void xpdbi_set_logging_all(xp_bool flag)
{
    for (int k = 0; k < XPDBI_NUMBER_OF_DBIKIND; k++)
        xpdbi_set_logging(static_cast<xp_dbikind_t>(k), flag);
}

xp_dbi_t* xp_create_dbi(xp_dbikind_t kind)
{
    if (!valid_kind(kind) || dbi_creators[kind] == nullptr)
        return nullptr;
    return dbi_creators[kind]();
}

char* xpdbi_gen_connstr(char* buf, int bufsz, const char* protocol, const char* host, int port,
                        const char* dbname, const char* filename)
{
    if (bufsz < 1)
        return buf;
    if (filename && *filename && protocol && std::strcmp(protocol, "UNIX") == 0) {
        if (!separable(filename) || !separable(dbname))
            return write_connstr(buf, bufsz, "%s", "");
        return write_connstr(buf, bufsz, "!UNIX:%s:%s", filename, or_empty(dbname));
    }
    if (host) {
        if (!separable(protocol) || !separable(host) || !separable(dbname))
            return write_connstr(buf, bufsz, "%s", "");
        return write_connstr(buf, bufsz, "!%s:%s:%d:%s", or_empty(protocol), host, port,
                             or_empty(dbname));
    }
    if (protocol && dbname) {
        if (!separable(protocol) || !separable(dbname))
            return write_connstr(buf, bufsz, "%s", "");
        return write_connstr(buf, bufsz, "!%s:%s", protocol, dbname);
    }
    return write_connstr(buf, bufsz, "%s", or_empty(filename));
}

void xpdbi_bind_custom(xp_dbi_t* self, void* data, void (*unbind)(void*))
{
    bind_custom(&self->data, &self->unbind, data, unbind);
}

void xpdbistmt_bind_custom(xp_dbistmt_t* self, void* data, void (*unbind)(void*))
{
    bind_custom(&self->data, &self->unbind, data, unbind);
}

int xpdbi_get_stmtindex(xp_dbi_t* self, const char* stmtname)
{
    xp_ptrbagenum_t e;
    xp_init_ptrbagenum(&e, &self->stmts);
    for (int pos = 0; xppbe_next(&e); pos++) {
        auto* st = static_cast<const xp_dbistmt_t*>(xppbe_item(&e));
        if (st->name && stmtname && std::strcmp(st->name, stmtname) == 0)
            return pos;
    }
    return -1;
}

}  // extern "C"
#endif  // XP_DBI_TEST
