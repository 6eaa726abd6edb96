// The OCI driver's connection and statement objects, and the checks that turn
// a client result into an error report, shared by the connection and the
// statement sources.
#pragma once

#include "base/respool.h"
#include "dbi/kit.hpp"
#include "dbi/ocidb/oci_client.h"

namespace xpoci {

struct xp_oci_t {
    xpkit::Conn head;
    int autocommit;
    OCIEnv* env;
    OCIError* err;
    OCIServer* srv;
    OCISvcCtx* svc;
    OCISession* sess;
    int named_bind;
    xp_respool_t respool;
    char* lobbuf;          // the one buffer for large-object column values
    int lob_size;          // its size, or the size asked for before it exists
    int piecewise_size;    // most bytes asked for in one large-object read; 0 all
    // The bytes lobbuf really holds. lob_size follows it as it grows, but an
    // application may set lob_size later, so reads never trust it for room.
    int lobbuf_size;
    bool attached;         // the server is attached and must be detached
    bool session_begun;    // the session is open and must be ended
};

inline constexpr xpkit::ErrorStyle kStyle{"|EOCI|", 512, true};

inline xp_oci_t* db_of(xp_dbi_t* self) { return reinterpret_cast<xp_oci_t*>(self); }

// Each maps a client result to true (success, with or without information)
// or reports it and gives false. The statement form names the statement; the
// preparation form reports on the connection and appends the SQL text.
bool check_connerror(xp_oci_t* db, sword rc, const char* file, int line);
bool check_stmterror(xp_oci_t* db, const xpkit::Stmt* st, sword rc, const char* file, int line);
bool check_stmterror2(xp_oci_t* db, sword rc, const char* sql, int len, const char* file, int line);

#define XPOCI_CONN_OK(db, rc) ::xpoci::check_connerror((db), (rc), __FILE__, __LINE__)
#define XPOCI_STMT_OK(db, st, rc) ::xpoci::check_stmterror((db), (st), (rc), __FILE__, __LINE__)
#define XPOCI_PREP_OK(db, rc, sql, len) ::xpoci::check_stmterror2((db), (rc), (sql), (len), __FILE__, __LINE__)

// The statement side (ocistmt.cpp).
xp_dbistmt_t* xp_create_ocistmt(xp_dbi_t* self, const char* sql, int len, const char* name);
void xp_destroy_ocistmt(void* self);

}  // namespace xpoci
