// The OCI driver's connection: connect-string forms, logging in and out, the
// stored attributes, transactions, the break, and the checks through which
// every client result of the driver is reported. The driver keeps no dead
// state of its own: a connection with the dead mark still passes every call
// to the client and reports what it answers.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/util.h"
#include "dbi/ocidb/ocidb.hpp"

namespace xpoci {

namespace {

// Error numbers after which the session is gone.
bool is_lost_connection(int code)
{
    switch (code) {
    case 28: case 1089: case 3114: case 3134: case 3135: case 12541:
        return true;
    default:
        return false;
    }
}

void __check_errcode(xp_oci_t* db, int code)
{
    db->head.last_errcode = code;
    if (is_lost_connection(code))
        xpkit::mark_dead(&db->head);
    else
        xpkit::count_fault(&db->head);
}

// The first error record of the error handle, newlines made blanks; false
// when the handle holds none (a call without an error handle failed, as
// allocating a handle does when the client runs out of memory).
bool first_error_record(xp_oci_t* db, char* buf, int bufsz, int* code)
{
    sb4 num = 0;
    buf[0] = '\0';
    sword rc = OCIErrorGet(db->err, 1, nullptr, &num, reinterpret_cast<OraText*>(buf), static_cast<ub4>(bufsz),
                           OCI_HTYPE_ERROR);
    if (rc != OCI_SUCCESS && rc != OCI_SUCCESS_WITH_INFO)
        return false;
    buf[bufsz - 1] = '\0';
    xp_tr(buf, '\n', ' ');
    *code = num;
    return true;
}

// The common check. suffix (may be null) is appended behind " - ".
bool check(xp_oci_t* db, const xpkit::Stmt* st, sword rc, const char* suffix, const char* file, int line)
{
    const char* text = nullptr;
    bool fault = false;
    switch (rc) {
    case OCI_SUCCESS:
    case OCI_SUCCESS_WITH_INFO:
        return true;
    case OCI_NEED_DATA: text = "OCI_NEED_DATA"; break;
    case OCI_NO_DATA: text = "OCI_NO_DATA"; break;
    case OCI_STILL_EXECUTING: text = "OCI_STILL_EXECUTING"; break;
    case OCI_CONTINUE: text = "OCI_CONTINUE"; break;
    case OCI_INVALID_HANDLE: text = "OCI_INVALID_HANDLE"; fault = true; break;
    case OCI_ERROR:
        if (db->err == nullptr) {
            text = "OCI_ERROR";
            fault = true;
        }
        break;
    default: text = "Unknown OCI error"; break;
    }
    char record[512];
    int code = 0;
    if (text == nullptr && !first_error_record(db, record, sizeof record, &code)) {
        text = "OCI_ERROR";
        fault = true;
    }
    if (text == nullptr) {
        if (suffix)
            xpkit::report(&db->head, kStyle, file, line, st, "<%d> %s - %s", code, record, suffix);
        else
            xpkit::report(&db->head, kStyle, file, line, st, "<%d> %s", code, record);
        __check_errcode(db, code);
        return false;
    }
    if (suffix)
        xpkit::report(&db->head, kStyle, file, line, st, "%s - %s", text, suffix);
    else
        xpkit::report(&db->head, kStyle, file, line, st, "%s", text);
    if (fault)
        xpkit::count_fault(&db->head);
    return false;
}

}  // namespace

bool check_connerror(xp_oci_t* db, sword rc, const char* file, int line)
{
    return check(db, nullptr, rc, nullptr, file, line);
}

bool check_stmterror(xp_oci_t* db, const xpkit::Stmt* st, sword rc, const char* file, int line)
{
    return check(db, st, rc, nullptr, file, line);
}

bool check_stmterror2(xp_oci_t* db, sword rc, const char* sql, int len, const char* file, int line)
{
    if (rc == OCI_SUCCESS || rc == OCI_SUCCESS_WITH_INFO)
        return true;
    // The error text holds at most kStyle.limit characters, so no more of the
    // SQL can show; copied on the stack, a failed prepare needs no memory to
    // say why it failed.
    char copy[kStyle.limit + 1];
    size_t n = static_cast<size_t>(len < kStyle.limit ? len : kStyle.limit);
    std::memcpy(copy, sql, n);
    copy[n] = '\0';
    xp_tr(copy, '\n', ' ');
    return check(db, nullptr, rc, copy, file, line);
}

namespace {

constexpr int kDescriptorBuf = 256;
const char kBadConnStr[] = "Invalid Connection String: %s";
const char kBadProtocol[] = "Invalid Protocol String: %s";
const char kBadPort[] = "Invalid Port Number in Connection String: %s";
// The misspelling is the text applications have always matched.
const char kBadConnAttrSet[] = "Invalie attribute type for Connection: %d";

// Text that would change the descriptor's structure if written into it.
bool rewrites_descriptor(const char* part) { return std::strpbrk(part, "()=") != nullptr; }

// The port as a whole decimal number from 1 to 65535.
bool parse_port(const char* s, int* port)
{
    if (*s == '\0')
        return false;
    char* end;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    // A TCP port: anything else would only reach the client to be read its
    // own way, perhaps as another port.
    if (*end != '\0' || errno != 0 || v < 1 || v > 65535)
        return false;
    *port = static_cast<int>(v);
    return true;
}

}  // namespace

// Writes the descriptor for the four-part form; false when it does not fit
// bufsz - 1 bytes (a cut descriptor would name another service).
bool xpoci_gen_connstr(char* buf, int bufsz, const char* protocol, const char* host, int port,
                       const char* sid)
{
    int n = std::snprintf(buf, static_cast<size_t>(bufsz) - 1,
                          "(DESCRIPTION=(ADDRESS=(PROTOCOL=%s)(HOST=%s)(PORT=%d))(CONNECT_DATA=(SID=%s)))",
                          protocol, host, port, sid);
    buf[bufsz - 1] = '\0';
    return n >= 0 && n < bufsz - 1;
}

namespace {

// What goes to the client: connstr itself, or the descriptor a '!' form
// makes in out. Null with the error reported when the string is refused.
const char* resolve_connstr(xp_oci_t* db, const char* connstr, char* out)
{
    if (connstr == nullptr || connstr[0] != '!')
        return connstr;
    char* copy = strdup(connstr + 1);
    if (!copy) {
        XPKIT_REPORT(&db->head, kStyle, nullptr, "%s", xpkit::kNoMemory);
        return nullptr;
    }
    char* parts[4];
    int n = xp_tokenize(parts, 4, copy, ":", 0);
    const char* refusal = nullptr;
    if (n == 2) {
        if (std::strcmp(parts[0], "RAC") != 0)
            refusal = kBadProtocol;
        else if (std::strlen(parts[1]) >= kDescriptorBuf)
            refusal = kBadConnStr;
        else
            std::strcpy(out, parts[1]);
    } else if (n == 4) {
        int port;
        if (rewrites_descriptor(parts[0]) || rewrites_descriptor(parts[1]) || rewrites_descriptor(parts[3]))
            refusal = kBadConnStr;
        else if (!parse_port(parts[2], &port))
            refusal = kBadPort;
        else if (!xpoci_gen_connstr(out, kDescriptorBuf - 1, parts[0], parts[1], port, parts[3]))
            refusal = kBadConnStr;
    } else {
        refusal = kBadConnStr;
    }
    std::free(copy);
    if (refusal) {
        XPKIT_REPORT(&db->head, kStyle, nullptr, refusal, connstr);
        return nullptr;
    }
    return out;
}

// Ends the session, detaches and frees every handle present, newest first;
// serves both a failed login and destroy.
void teardown(xp_oci_t* db)
{
    if (db->session_begun)
        OCISessionEnd(db->svc, db->err, db->sess, OCI_DEFAULT);
    db->session_begun = false;
    if (db->sess)
        OCIHandleFree(db->sess, OCI_HTYPE_SESSION);
    db->sess = nullptr;
    if (db->attached)
        OCIServerDetach(db->srv, db->err, OCI_DEFAULT);
    db->attached = false;
    if (db->svc)
        OCIHandleFree(db->svc, OCI_HTYPE_SVCCTX);
    db->svc = nullptr;
    if (db->srv)
        OCIHandleFree(db->srv, OCI_HTYPE_SERVER);
    db->srv = nullptr;
    if (db->err)
        OCIHandleFree(db->err, OCI_HTYPE_ERROR);
    db->err = nullptr;
    if (db->env)
        OCIHandleFree(db->env, OCI_HTYPE_ENV);
    db->env = nullptr;
}

ub4 text_len(const char* s) { return s ? static_cast<ub4>(std::strlen(s)) : 0; }

bool login(xp_oci_t* db, const char* connstr, const char* id, const char* pw)
{
    void* h;
    if (!XPOCI_CONN_OK(db, OCIEnvCreate(&db->env, OCI_THREADED | OCI_OBJECT | OCI_NO_MUTEX, nullptr,
                                        nullptr, nullptr, nullptr, 0, nullptr)))
        return false;
    h = nullptr;
    if (!XPOCI_CONN_OK(db, OCIHandleAlloc(db->env, &h, OCI_HTYPE_ERROR, 0, nullptr)))
        return false;
    db->err = static_cast<OCIError*>(h);
    h = nullptr;
    if (!XPOCI_CONN_OK(db, OCIHandleAlloc(db->env, &h, OCI_HTYPE_SERVER, 0, nullptr)))
        return false;
    db->srv = static_cast<OCIServer*>(h);
    h = nullptr;
    if (!XPOCI_CONN_OK(db, OCIHandleAlloc(db->env, &h, OCI_HTYPE_SVCCTX, 0, nullptr)))
        return false;
    db->svc = static_cast<OCISvcCtx*>(h);
    if (!XPOCI_CONN_OK(db, OCIServerAttach(db->srv, db->err, reinterpret_cast<const OraText*>(connstr),
                                           static_cast<sb4>(text_len(connstr)), OCI_DEFAULT)))
        return false;
    db->attached = true;
    if (!XPOCI_CONN_OK(db, OCIAttrSet(db->svc, OCI_HTYPE_SVCCTX, db->srv, 0, OCI_ATTR_SERVER, db->err)))
        return false;
    h = nullptr;
    if (!XPOCI_CONN_OK(db, OCIHandleAlloc(db->env, &h, OCI_HTYPE_SESSION, 0, nullptr)))
        return false;
    db->sess = static_cast<OCISession*>(h);
    if (!XPOCI_CONN_OK(db, OCIAttrSet(db->sess, OCI_HTYPE_SESSION, const_cast<char*>(id), text_len(id),
                                      OCI_ATTR_USERNAME, db->err)))
        return false;
    if (!XPOCI_CONN_OK(db, OCIAttrSet(db->sess, OCI_HTYPE_SESSION, const_cast<char*>(pw), text_len(pw),
                                      OCI_ATTR_PASSWORD, db->err)))
        return false;
    if (!XPOCI_CONN_OK(db, OCISessionBegin(db->svc, db->err, db->sess, OCI_CRED_RDBMS, OCI_DEFAULT)))
        return false;
    db->session_begun = true;
    return XPOCI_CONN_OK(db, OCIAttrSet(db->svc, OCI_HTYPE_SVCCTX, db->sess, 0, OCI_ATTR_SESSION, db->err));
}

// ---- Connection operations -------------------------------------------------------

void xp_destroy_oci(xp_dbi_t* self)
{
    xp_oci_t* db = db_of(self);
    xpkit::close_stmts(&db->head);
    xpkit::release_custom(&db->head);
    teardown(db);
    xpkit::free_errbuf(&db->head);
    std::free(db->lobbuf);
    xp_close_respool(&db->respool);
    std::free(db);
}

int* int_attr(xp_oci_t* db, xp_dbattr_t attr)
{
    switch (attr) {
    case XP_DBATTR_AUTOCOMMIT: return &db->autocommit;
    case XP_DBATTR_NAMED_BIND: return &db->named_bind;
    case XP_DBATTR_LOB_SIZE: return &db->lob_size;
    case XP_DBATTR_PIECEWISE_SIZE: return &db->piecewise_size;
    default: return nullptr;
    }
}

xp_bool xpoci_set_attr(xp_dbi_t* self, xp_dbattr_t attr, void* value)
{
    xp_oci_t* db = db_of(self);
    int* field = int_attr(db, attr);
    if (!field) {
        XPKIT_REPORT(&db->head, kStyle, nullptr, kBadConnAttrSet, static_cast<int>(attr));
        return xp_false;
    }
    *field = static_cast<int>(reinterpret_cast<intptr_t>(value));
    return xp_true;
}

xp_bool xpoci_get_attr(xp_dbi_t* self, xp_dbattr_t attr, void** value)
{
    xp_oci_t* db = db_of(self);
    int* field = int_attr(db, attr);
    if (!field) {
        xpkit::refuse_conn_attr(&db->head, kStyle, attr);
        return xp_false;
    }
    std::memcpy(value, field, sizeof(int));
    return xp_true;
}

xp_bool xpoci_connect(xp_dbi_t* self, const char* connstr, const char* id, const char* pw)
{
    xp_oci_t* db = db_of(self);
    if (db->env != nullptr) {
        XPKIT_REPORT(&db->head, kStyle, nullptr, "%s", xpkit::kAlreadyConnected);
        return xp_false;
    }
    char descriptor[kDescriptorBuf];
    const char* target = resolve_connstr(db, connstr, descriptor);
    if (connstr != nullptr && target == nullptr)
        return xp_false;
    if (login(db, target, id, pw))
        return xp_true;
    teardown(db);
    return xp_false;
}

xp_bool xpoci_commit(xp_dbi_t* self)
{
    xp_oci_t* db = db_of(self);
    if (db->autocommit)
        return xp_true;
    return XPOCI_CONN_OK(db, OCITransCommit(db->svc, db->err, OCI_DEFAULT)) ? xp_true : xp_false;
}

xp_bool xpoci_rollback(xp_dbi_t* self)
{
    xp_oci_t* db = db_of(self);
    if (db->autocommit)
        return xp_true;
    return XPOCI_CONN_OK(db, OCITransRollback(db->svc, db->err, OCI_DEFAULT)) ? xp_true : xp_false;
}

// Called from a second thread while an execution runs: it only reads the
// handles, which connect wrote before that execution began.
xp_bool xpoci_break(xp_dbi_t* self)
{
    xp_oci_t* db = db_of(self);
    return XPOCI_CONN_OK(db, OCIBreak(db->svc, db->err)) ? xp_true : xp_false;
}

const xp_dbi_methods_t _xpdbi_oci_conn_methods = {
    xp_destroy_oci, xpoci_set_attr,  xpoci_get_attr, xpoci_connect, xpoci_commit,
    xpoci_rollback, xp_create_ocistmt, xpoci_break,  nullptr,
};

}  // namespace

}  // namespace xpoci

extern "C" {

XP_API xp_dbi_t* xp_create_oci(void);
XP_API void xpoci_set_logging(xp_bool flag);

xp_dbi_t* xp_create_oci(void)
{
    auto* db = static_cast<xpoci::xp_oci_t*>(std::calloc(1, sizeof(xpoci::xp_oci_t)));
    if (!db)
        return nullptr;
    if (!__xp_try_init_respool(&db->respool)) {
        std::free(db);
        return nullptr;
    }
    if (!xpkit::try_init_conn(&db->head, &xpoci::_xpdbi_oci_conn_methods, xpoci::xp_destroy_ocistmt)) {
        xp_close_respool(&db->respool);
        std::free(db);
        return nullptr;
    }
    db->autocommit = 1;
    db->named_bind = 1;
    return xpkit::pub(&db->head);
}

void xpoci_set_logging(xp_bool flag) { xpkit::_g_logging = flag; }

}  // extern "C"
