// The part of the Oracle Call Interface that the OCI driver uses, and nothing
// more: the calls, the opaque handle types, the result codes and data-type
// codes the driver relies on. The values of handle types, attribute ids and
// modes are our own; they only have to agree between the driver and the
// client it is linked with. Built with XP_OCI_REAL_CLIENT, the driver takes
// the real client's header instead, and the real values with it.
#pragma once

#ifdef XP_OCI_REAL_CLIENT
#include <oci.h>
#else

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char ub1;
typedef signed char sb1;
typedef unsigned short ub2;
typedef signed short sb2;
typedef unsigned int ub4;
typedef signed int sb4;
// Every call below returns a sword; check in ocidb.cpp treats OCI_SUCCESS and
// OCI_SUCCESS_WITH_INFO as success and reports any other value.
typedef signed int sword;
typedef unsigned long long oraub8;
// Connect strings, user names, SQL and error records all pass as OraText, so the driver
// reinterpret_casts its char buffers at each call.
typedef unsigned char OraText;
typedef int boolean;

// These types are declared but never defined, so the driver only holds pointers. login keeps them
// in the connection, and teardown frees them newest first.
typedef struct OCIEnv OCIEnv;
typedef struct OCIError OCIError;
typedef struct OCISvcCtx OCISvcCtx;
typedef struct OCIServer OCIServer;
typedef struct OCISession OCISession;
typedef struct OCIStmt OCIStmt;
typedef struct OCIBind OCIBind;
typedef struct OCIDefine OCIDefine;
typedef struct OCIParam OCIParam;
typedef struct OCISnapshot OCISnapshot;
typedef struct OCILobLocator OCILobLocator;
typedef struct OCIDate OCIDate;
typedef struct OCIDateTime OCIDateTime;

// Results of every call.
#define OCI_SUCCESS 0
#define OCI_SUCCESS_WITH_INFO 1
// check reports these four results by name without reading an error record, and counts no fault
// for them.
#define OCI_NEED_DATA 99
#define OCI_NO_DATA 100
// Only this result makes check read the first error record. If db->err is still null, as during
// OCIEnvCreate in login, check reports plain "OCI_ERROR" and counts a fault.
#define OCI_ERROR (-1)
// check reports this result by name and counts it as a fault.
#define OCI_INVALID_HANDLE (-2)
#define OCI_STILL_EXECUTING (-3123)
#define OCI_CONTINUE (-24200)

// External data types: how a value travels between the driver's buffers and
// the client, and how the client reports a column.
#define SQLT_INT 3
#define SQLT_STR 5
#define SQLT_DAT 12
#define SQLT_RDD 104
#define SQLT_CLOB 112
#define SQLT_BLOB 113
#define SQLT_ODT 156
#define SQLT_DATE 184
#define SQLT_TIMESTAMP 187
#define SQLT_TIMESTAMP_TZ 188
#define SQLT_TIMESTAMP_LTZ 232
#define SQLT_NUM 2

// Modes. The environment's mode is threaded, object and without the
// client's own mutex: 0x83.
#define OCI_DEFAULT 0x00u
// The three environment flags are separate bits, so login ORs them into a single mode for
// OCIEnvCreate.
#define OCI_THREADED 0x01u
#define OCI_OBJECT 0x02u
#define OCI_NO_MUTEX 0x80u
#define OCI_NTV_SYNTAX 1u
// login passes this to OCISessionBegin after it has set OCI_ATTR_USERNAME and OCI_ATTR_PASSWORD on
// the session handle.
#define OCI_CRED_RDBMS 1u
#define OCI_COMMIT_ON_SUCCESS 0x20u
#define OCI_FETCH_NEXT 2u
#define OCI_FIRST_PIECE 1u
#define OCI_NEXT_PIECE 2u
#define SQLCS_IMPLICIT 1u

// Handle and descriptor types.
#define OCI_HTYPE_ENV 1u
// OCIHandleFree takes the same type that the handle was allocated with. teardown pairs each field
// with its type, for example db->sess with OCI_HTYPE_SESSION.
#define OCI_HTYPE_ERROR 2u
#define OCI_HTYPE_SVCCTX 3u
#define OCI_HTYPE_STMT 4u
#define OCI_HTYPE_SERVER 8u
#define OCI_HTYPE_SESSION 9u
// Descriptors come from OCIDescriptorAlloc and OCIDescriptorFree, not from the handle pair.
#define OCI_DTYPE_LOB 50u
#define OCI_DTYPE_PARAM 53u
#define OCI_DTYPE_DATE 65u
#define OCI_DTYPE_TIMESTAMP 68u
#define OCI_DTYPE_TIMESTAMP_TZ 69u
#define OCI_DTYPE_TIMESTAMP_LTZ 70u

// Attributes.
#define OCI_ATTR_DATA_SIZE 1u
#define OCI_ATTR_DATA_TYPE 2u
#define OCI_ATTR_NAME 4u
// login sets OCI_ATTR_SERVER and OCI_ATTR_SESSION on the service context with size 0, passing the
// handle itself as the value.
#define OCI_ATTR_SERVER 6u
#define OCI_ATTR_SESSION 7u
#define OCI_ATTR_ROW_COUNT 9u
#define OCI_ATTR_PREFETCH_ROWS 11u
#define OCI_ATTR_PARAM_COUNT 18u
// The username and password go in with their strlen length, or with 0 when the pointer is null
// (text_len).
#define OCI_ATTR_USERNAME 22u
#define OCI_ATTR_PASSWORD 23u

typedef sb4 (*OCICallbackLobRead)(void* ctxp, const void* bufp, ub4 len, ub1 piece);
// Unlike the first callback, this one gets out pointers through which it may hand back another
// buffer and length.
typedef sb4 (*OCICallbackLobRead2)(void* ctxp, const void* bufp, oraub8 len, ub1 piece,
                                   void** changed_bufpp, oraub8* changed_lenp);

// OCIEnvCreate is the first call in login. The environment it creates is the parent of every later
// OCIHandleAlloc.
sword OCIEnvCreate(OCIEnv** envp, ub4 mode, void* ctxp, void* (*malocfp)(void*, size_t),
                   void* (*ralocfp)(void*, void*, size_t), void (*mfreefp)(void*, void*),
                   size_t xtramem_sz, void** usrmempp);
sword OCIHandleAlloc(const void* parenth, void** hndlpp, ub4 type, size_t xtramem_sz, void** usrmempp);
sword OCIHandleFree(void* hndlp, ub4 type);
sword OCIDescriptorAlloc(const void* parenth, void** descpp, ub4 type, size_t xtramem_sz,
                         void** usrmempp);
sword OCIDescriptorFree(void* descp, ub4 type);
sword OCIAttrSet(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size, ub4 attrtype,
                 OCIError* errhp);
sword OCIAttrGet(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep,
                 ub4 attrtype, OCIError* errhp);
// first_error_record asks for record 1 with a caller buffer, then writes the terminating byte
// itself at bufsz - 1 and turns newlines into blanks.
sword OCIErrorGet(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep, OraText* bufp,
                  ub4 bufsiz, ub4 type);

// login passes the resolved connect string, or a null one with length 0.
sword OCIServerAttach(OCIServer* srvhp, OCIError* errhp, const OraText* dblink, sb4 dblink_len,
                      ub4 mode);
// teardown calls these only when the matching flag (attached or session_begun) is set, ending the
// session before detaching.
sword OCIServerDetach(OCIServer* srvhp, OCIError* errhp, ub4 mode);
sword OCISessionBegin(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 credt, ub4 mode);
sword OCISessionEnd(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 mode);
// xpoci_commit and xpoci_rollback skip these calls entirely while autocommit is nonzero.
sword OCITransCommit(OCISvcCtx* svchp, OCIError* errhp, ub4 flags);
sword OCITransRollback(OCISvcCtx* svchp, OCIError* errhp, ub4 flags);
// xpoci_break calls this with the service context from another thread while an execution runs.
sword OCIBreak(void* hndlp, OCIError* errhp);

sword OCIStmtPrepare(OCIStmt* stmtp, OCIError* errhp, const OraText* stmt, ub4 stmt_len,
                     ub4 language, ub4 mode);
sword OCIStmtGetBindInfo(OCIStmt* stmtp, OCIError* errhp, ub4 size, ub4 startloc, sb4* found,
                         OraText* bvnp[], ub1 bvnl[], OraText* invp[], ub1 inpl[], ub1 dupl[],
                         OCIBind** hndl);
sword OCIBindByPos(OCIStmt* stmtp, OCIBind** bindp, OCIError* errhp, ub4 position, void* valuep,
                   sb4 value_sz, ub2 dty, void* indp, ub2* alenp, ub2* rcodep, ub4 maxarr_len,
                   ub4* curelep, ub4 mode);
sword OCIStmtExecute(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4 iters, ub4 rowoff,
                     const OCISnapshot* snap_in, OCISnapshot* snap_out, ub4 mode);
sword OCIStmtFetch(OCIStmt* stmtp, OCIError* errhp, ub4 nrows, ub2 orientation, ub4 mode);
sword OCIParamGet(const void* hndlp, ub4 htype, OCIError* errhp, void** parmdpp, ub4 pos);
sword OCIDefineByPos(OCIStmt* stmtp, OCIDefine** defnp, OCIError* errhp, ub4 position,
                     void* valuep, sb4 value_sz, ub2 dty, void* indp, ub2* rlenp, ub2* rcodep,
                     ub4 mode);

sword OCIDateToText(OCIError* err, const OCIDate* date, const OraText* fmt, ub1 fmt_length,
                    const OraText* lang_name, ub4 lang_length, ub4* buf_size, OraText* buf);
sword OCIDateTimeToText(void* hndl, OCIError* err, const OCIDateTime* date, const OraText* fmt,
                        ub1 fmt_length, ub1 fsprec, const OraText* lang_name, size_t lang_length,
                        ub4* buf_size, OraText* buf);

sword OCILobGetLength(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub4* lenp);
sword OCILobRead(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub4* amtp, ub4 offset,
                 void* bufp, ub4 bufl, void* ctxp, OCICallbackLobRead cbfp, ub2 csid, ub1 csfrm);
sword OCILobRead2(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, oraub8* byte_amtp,
                  oraub8* char_amtp, oraub8 offset, void* bufp, oraub8 bufl, ub1 piece, void* ctxp,
                  OCICallbackLobRead2 cbfp, ub2 csid, ub1 csfrm);
sword OCILobIsTemporary(OCIEnv* envp, OCIError* errhp, OCILobLocator* locp, boolean* is_temporary);
sword OCILobFreeTemporary(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp);

#ifdef __cplusplus
}
#endif

#endif  // XP_OCI_REAL_CLIENT
