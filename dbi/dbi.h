/* Database interface: the contract between libquorvane and its driver
 * plug-ins (connection and statement heads, their operation tables, the
 * attribute, driver and statement kinds), and the library's few database
 * functions (loading drivers, creating connections, connection strings,
 * custom data, statement lookup). Only the layout of these structures
 * crosses into a plug-in, so their field and slot orders never change;
 * everything else is reached through the operation tables. */
#ifndef XP_DBI_DBI_H
#define XP_DBI_DBI_H

#include <stddef.h>
#include <stdint.h>

#include "base/common.h"
#include "base/ptrbag.h"

XP_BEGIN_DECLS

/* Attribute codes; connection attributes unless marked. Integer values travel
 * in the pointer itself for set_attr and through an int* for get_attr. */
typedef enum xp_dbattr_t {
    XP_DBATTR_LOGIN_TIMEOUT = 1,   /* int seconds */
    XP_DBATTR_AUTOCOMMIT = 2,      /* int 0 or 1 */
    XP_DBATTR_PREFETCH_ROWS = 3,   /* statement: rows fetched ahead / result buffering */
    XP_DBATTR_CHARSET = 4,         /* text, copied by the driver; null clears it */
    XP_DBATTR_NAMED_BIND = 5,      /* int 0 or 1; on by default */
    XP_DBATTR_STMT_TYPE = 6,       /* statement, read only: an xp_dbistmt_type_t */
    XP_DBATTR_LOB_SIZE = 7,        /* int bytes */
    XP_DBATTR_PIECEWISE_SIZE = 8,  /* int bytes */
    XP_DBATTR_FORCE_NOUSE_PREPARE_STATEMENT = 9 /* int 0 or 1 */
} xp_dbattr_t;

/* Driver kinds; they index the driver table. */
typedef enum xp_dbikind_t {
    XP_DBIKIND_UNKNOWN = -1,
    XP_DBIKIND_ODBC = 0,
    XP_DBIKIND_OCI = 1,
    XP_DBIKIND_MYSQL = 2,
    XP_DBIKIND_NULLDB = 3,
    XP_DBIKIND_SQLITE = 4,
    XPDBI_NUMBER_OF_DBIKIND = 5
} xp_dbikind_t;

/* Statement kinds, from the first word of the SQL text. */
typedef enum xp_dbistmt_type_t {
    XP_DBISTMT_TYPE_UNKNOWN = 0,
    XP_DBISTMT_TYPE_SELECT = 1,
    XP_DBISTMT_TYPE_INSERT = 2,
    XP_DBISTMT_TYPE_UPDATE = 3,
    XP_DBISTMT_TYPE_DELETE = 4,
    XP_DBISTMT_TYPE_CALL = 5
} xp_dbistmt_type_t;

struct _XP_DBICONN_METHODS_T;
struct _XP_DBISTMT_METHODS_T;

/* The head fields, written once for both views of an object: applications see
 * the read-only fields const (RO = const), while a driver declares its own
 * object with RO empty and so writes them without casts. Both views have the
 * same layout by construction. */
#define XP_DBI_HEAD_FIELDS(RO)                                                   \
    const struct _XP_DBICONN_METHODS_T* RO _vtbl_;                               \
    RO int last_errcode;         /* native code of the last error, else 0 */     \
    const char* last_errmsg;     /* message part of the last error; null before */ \
    xp_ptrbag_t stmts;           /* open statements; a statement's idx is its slot */ \
    RO uint32_t nr_faults;       /* faults counted; all ones is the dead mark */ \
    RO uint32_t nr_execs;        /* execute calls, wrapping */                   \
    void* reserved;                                                             \
    void* data;                  /* the application's custom data */             \
    void (*unbind)(void*);       /* releases data */                             \
    const char* last_errmsg_for_log /* whole last error text with its prefix */

#define XP_DBISTMT_HEAD_FIELDS(RO)                                               \
    const struct _XP_DBISTMT_METHODS_T* RO _vtbl_;                               \
    RO int idx;                  /* slot in the connection's stmts bag */        \
    const char* RO name;         /* heap text owned by the statement */          \
    RO int bind_erridx;          /* parameter whose binding failed, else -1 */   \
    RO xp_bool is_select;        /* a query by its leading keyword */            \
    void* reserved;                                                             \
    void* data;                  /* the application's custom data */             \
    void (*unbind)(void*)        /* releases data */

/* The head of every driver's connection object. */
typedef struct xp_dbi_t {
    XP_DBI_HEAD_FIELDS(const);
} xp_dbi_t;

/* The head of every driver's statement object. */
typedef struct xp_dbistmt_t {
    XP_DBISTMT_HEAD_FIELDS(const);
} xp_dbistmt_t;

/* Connection operations. A slot may be null where the driver lacks the
 * operation (_break, release): test it before calling. */
typedef struct _XP_DBICONN_METHODS_T {
    void (*destroy)(xp_dbi_t* self);
    xp_bool (*set_attr)(xp_dbi_t* self, xp_dbattr_t attr, void* value);
    xp_bool (*get_attr)(xp_dbi_t* self, xp_dbattr_t attr, void** value);
    xp_bool (*connect)(xp_dbi_t* self, const char* connstr, const char* id, const char* password);
    xp_bool (*commit)(xp_dbi_t* self);
    xp_bool (*rollback)(xp_dbi_t* self);
    xp_dbistmt_t* (*prepare_stmt)(xp_dbi_t* self, const char* sql, int len, const char* name);
    xp_bool (*_break)(xp_dbi_t* self);
    void (*release)(xp_dbi_t* self);
} xp_dbi_methods_t;

/* Statement operations; every driver fills all of them. */
typedef struct _XP_DBISTMT_METHODS_T {
    void (*destroy)(xp_dbistmt_t* self);
    xp_bool (*set_attr)(xp_dbistmt_t* self, xp_dbattr_t attr, void* value);
    xp_bool (*get_attr)(xp_dbistmt_t* self, xp_dbattr_t attr, void** value);
    /* The eight setters (these four and the four _byname ones) report a
     * refused setting (a negative length, a conversion or binding the driver
     * refuses; the null driver refuses none) at once, with bind_erridx set
     * to the parameter. While such a refusal is pending every setter of the
     * statement does nothing, not even report an error of its own, but
     * register_out_param is still applied; the next execution fails (-1)
     * with the refusal's own text, whatever errors came between, even on
     * a connection with the dead mark (the executions after it report the
     * dead connection), and sets bind_erridx back to -1.
     * clear_params drops a pending refusal. A parameter left without a
     * value is no refusal: it fails that execution only. */
    void (*set_param)(xp_dbistmt_t* self, int idx, const char* str);
    void (*set_param_mem)(xp_dbistmt_t* self, int idx, const void* ptr, int len);
    void (*set_param_int)(xp_dbistmt_t* self, int idx, int i);
    void (*set_param_char)(xp_dbistmt_t* self, int idx, char ch);
    void (*clear_params)(xp_dbistmt_t* self);
    int (*execute_update)(xp_dbistmt_t* self);
    int (*execute_query)(xp_dbistmt_t* self);
    int (*fetch)(xp_dbistmt_t* self);
    int (*get_column_cnt)(xp_dbistmt_t* self);
    const char* (*get_column)(xp_dbistmt_t* self, int idx);
    const char* (*get_column_name)(xp_dbistmt_t* self, int idx);
    xp_bool (*close_cursor)(xp_dbistmt_t* self);
    xp_bool (*has_open_cursor)(xp_dbistmt_t* self);
    int (*get_param_cnt)(xp_dbistmt_t* self);
    void (*set_param_byname)(xp_dbistmt_t* self, const char* name, const char* str);
    void (*set_param_mem_byname)(xp_dbistmt_t* self, const char* name, const void* ptr, int len);
    void (*set_param_int_byname)(xp_dbistmt_t* self, const char* name, int i);
    void (*set_param_char_byname)(xp_dbistmt_t* self, const char* name, char ch);
    /* Marks a procedure's OUT (or INOUT) parameter; len is the kind of
     * value that comes back: -1 an integer, -2 a single character, more than
     * 0 a text buffer of len bytes. The registration stays until the
     * parameter is registered again (clear_params keeps it and drops the
     * value held, so NULL is sent); a value set on it is only what the next
     * execution sends, turned into the registered kind, and never changes
     * the kind or size of what comes back. Drivers without OUT parameters
     * (SQLite, null) do nothing; the MySQL driver's text mode refuses it. */
    void (*register_out_param)(xp_dbistmt_t* self, int idx, int len);
    void (*register_out_param_byname)(xp_dbistmt_t* self, const char* name, int len);
    const char* (*get_param_name)(xp_dbistmt_t* self, int idx);
    const char* (*get_param)(xp_dbistmt_t* self, int idx);
} xp_dbistmt_methods_t;

/* The layout is what a plug-in built elsewhere relies on: tables are plain
 * arrays of function pointers in the order above. */
#ifdef __cplusplus
#define XP_DBI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define XP_DBI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
XP_DBI_STATIC_ASSERT(sizeof(xp_dbi_methods_t) == 9 * sizeof(void (*)(void)),
                     "the connection table has 9 slots");
XP_DBI_STATIC_ASSERT(offsetof(xp_dbi_methods_t, release) == 8 * sizeof(void (*)(void)),
                     "release is the connection table's last slot");
XP_DBI_STATIC_ASSERT(sizeof(xp_dbistmt_methods_t) == 25 * sizeof(void (*)(void)),
                     "the statement table has 25 slots");
XP_DBI_STATIC_ASSERT(offsetof(xp_dbistmt_methods_t, get_param) == 24 * sizeof(void (*)(void)),
                     "get_param is the statement table's last slot");
XP_DBI_STATIC_ASSERT(offsetof(xp_dbi_t, _vtbl_) == 0 && offsetof(xp_dbistmt_t, _vtbl_) == 0,
                     "the table pointer opens both heads");
XP_DBI_STATIC_ASSERT(sizeof(xp_bool) == sizeof(int), "xp_bool travels as an int");

/* ---- Driver table and loader ---------------------------------------------- */

/* Loads the plug-in of kind by its bare file name (quorvane_<kind>.so), so
 * the system loader's search path decides where it is found. A kind already
 * loaded stays as it is. A plug-in that cannot be opened or lacks one of its
 * two functions is logged with the "|EDBI|" tag and stays unloaded; a later
 * call may try again. A kind outside 0 to 4 does nothing. */
XP_API void xpdbi_modinit(xp_dbikind_t kind);
/* xpdbi_modinit for every kind, 0 to 4 in order. */
XP_API void xpdbi_modinit_all(void);
/* Unloads every loaded plug-in except the OCI one, which stays loaded until
 * the process ends. Every connection of a plug-in must be destroyed first:
 * its operation tables live in the plug-in. A second call does nothing. */
XP_API void xpdbi_modfini(void);
/* Passes flag to the logging switch of kind's plug-in; nothing when it is not
 * loaded. Drivers log to standard error through their own hook, never the
 * library's, while their switch is on (the default). */
XP_API void xpdbi_set_logging(xp_dbikind_t kind, xp_bool flag);
/* xpdbi_set_logging for every loaded kind, 0 to 4 in order. */
XP_API void xpdbi_set_logging_all(xp_bool flag);
/* A new unconnected connection from kind's plug-in, or null when that kind is
 * not loaded or its driver is out of memory. Never loads a plug-in. The
 * caller destroys it through its table's destroy. */
XP_API xp_dbi_t* xp_create_dbi(xp_dbikind_t kind);

/* Writes a connection string into buf and returns buf. The first form that
 * applies:
 *   filename non-empty and protocol "UNIX":  "!UNIX:<filename>:<dbname>"
 *   host non-null:                           "!<protocol>:<host>:<port>:<dbname>"
 *   protocol and dbname non-null:            "!<protocol>:<dbname>"
 *   otherwise:                               "<filename>"
 * At most bufsz - 2 characters are written and the text is always
 * terminated (bufsz must be at least 1; 1 gives the empty string). A null
 * text is written as empty. When a field of a ':'-separated form holds ':'
 * itself, the result is the empty string: the field could not be told from
 * the next one. */
XP_API char* xpdbi_gen_connstr(char* buf, int bufsz, const char* protocol, const char* host,
                               int port, const char* dbname, const char* filename);

/* Attaches the application's data to a connection or a statement; the driver
 * calls unbind(data) when it destroys the object. Data already attached with
 * a release function is released first unless it is the same pointer, which
 * then simply keeps the new function. Null data and function detach. */
XP_API void xpdbi_bind_custom(xp_dbi_t* self, void* data, void (*unbind)(void*));
XP_API void xpdbistmt_bind_custom(xp_dbistmt_t* self, void* data, void (*unbind)(void*));

/* The position among the connection's open statements, in slot order, of the
 * first one named stmtname (case-sensitive), or -1. It equals that
 * statement's idx only while no lower slot is free. */
XP_API int xpdbi_get_stmtindex(xp_dbi_t* self, const char* stmtname);

XP_END_DECLS

#endif
