// A test-only driver plug-in, built from the driver kit like a real one. It
// creates connections whose prepare always fails, so a test sees the kit's
// error text and where its log line goes (the plug-in's own hook, never the
// library's). Built as the OCI kind, and once more as the MySQL kind without
// its logging setter, for the loader's failure path.
#include <cstdlib>

#include "dbi/kit.hpp"

#define PROBE_CAT2(a, b, c) a##b##c
#define PROBE_CAT(a, b, c) PROBE_CAT2(a, b, c)
#define PROBE_CREATE PROBE_CAT(xp_create_, PROBE_KIND, )
#define PROBE_SET_LOGGING PROBE_CAT(xp, PROBE_KIND, _set_logging)

namespace {

const xpkit::ErrorStyle kStyle{"|EDBI|", 512, true};

void probe_destroy(xp_dbi_t* self)
{
    xpkit::Conn* db = xpkit::conn(self);
    xpkit::close_stmts(db);
    xpkit::release_custom(db);
    xpkit::free_errbuf(db);
    std::free(db);
}

xp_dbistmt_t* probe_prepare(xp_dbi_t* self, const char* sql, int, const char*)
{
    XPKIT_REPORT(xpkit::conn(self), kStyle, nullptr, "probe prepares nothing: %s", sql);
    return nullptr;
}

const xp_dbi_methods_t kMethods = {probe_destroy, nullptr, nullptr, nullptr, nullptr,
                                   nullptr,       probe_prepare, nullptr, nullptr};

}  // namespace

extern "C" {

XP_API xp_dbi_t* PROBE_CREATE(void);

xp_dbi_t* PROBE_CREATE(void)
{
    auto* db = static_cast<xpkit::Conn*>(std::malloc(sizeof(xpkit::Conn)));
    if (!db)
        return nullptr;
    if (!xpkit::try_init_conn(db, &kMethods, nullptr)) {
        std::free(db);
        return nullptr;
    }
    return xpkit::pub(db);
}

#ifndef PROBE_NO_LOGSET
XP_API void PROBE_SET_LOGGING(xp_bool flag);
void PROBE_SET_LOGGING(xp_bool flag) { xpkit::_g_logging = flag; }
#endif

}  // extern "C"
