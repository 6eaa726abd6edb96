/* Common declarations of libquorvane: the boolean type, the export and
 * linkage macros every public header uses, and the replaceable logging hook.
 * The hook is a pair of plain globals; nothing guards them, so an application
 * installs its hook before its threads start calling the library. */
#ifndef XP_BASE_COMMON_H
#define XP_BASE_COMMON_H

#include <stddef.h>

#ifdef __cplusplus
#define XP_BEGIN_DECLS extern "C" {
#define XP_END_DECLS }
#else
#define XP_BEGIN_DECLS
#define XP_END_DECLS
#endif

/* XP_API marks what the shared library exports. Everything else is compiled
 * with hidden visibility. A driver plug-in links the same objects but hides
 * these names again through its version script, so it keeps a private copy. */
#if defined(_WIN32)
#if defined(XP_BUILDING_LIBRARY)
#define XP_API __declspec(dllexport)
#elif defined(XP_STATIC)
#define XP_API
#else
#define XP_API __declspec(dllimport)
#endif
#else
#define XP_API __attribute__((visibility("default")))
#endif

#if defined(__GNUC__)
#define XP_PRINTF_LIKE(fmtpos, argpos) __attribute__((format(printf, fmtpos, argpos)))
#else
#define XP_PRINTF_LIKE(fmtpos, argpos)
#endif

XP_BEGIN_DECLS

typedef enum XP_BOOL { xp_false = 0, xp_true = 1 } xp_bool;

/* The logging hook: param is the application's xp_logparam, category one of
 * the six-character tags below, file and line the place of the call, fmt a
 * standard printf format with its arguments. */
typedef void (*xp_logproc_t)(void* param, const char* category, const char* file, int line,
                             const char* fmt, ...);

/* The current hook and its parameter. xp_logfn is never null. */
XP_API extern xp_logproc_t xp_logfn;
XP_API extern void* xp_logparam;

/* Installs logfn (or a silent hook when logfn is null) and param. Takes effect
 * with the next log call. Can't fail. */
XP_API void xp_set_logproc(xp_logproc_t logfn, void* param);

XP_API extern const char* const XP_LOGCATE_ABORT; /* "|ABRT|" */
XP_API extern const char* const XP_LOGCATE_RWLK;  /* "|RWLK|" */
XP_API extern const char* const XP_LOGCATE_RPUTL; /* "|RUTL|" */
XP_API extern const char* const XP_LOGCATE_MMAP;  /* "|MMAP|" */
XP_API extern const char* const XP_LOGCATE_DBI;   /* "|EDBI|" */
XP_API extern const char* const XP_LOGCATE_OCI;   /* "|EOCI|" */
XP_API extern const char* const XP_LOGCATE_MYSQL; /* "|MSQL|" */
XP_API extern const char* const XP_LOGCATE_ODBC;  /* "|ODBC|" */

/* Logs through the current hook with the caller's file and line. */
#define XP_LOG(tag, ...) xp_logfn(xp_logparam, (tag), __FILE__, __LINE__, __VA_ARGS__)

XP_END_DECLS

#ifdef __cplusplus
/* Internal: for operations whose interface has no way to report that memory
 * ran out (a void function, or a result the caller cannot tell from success).
 * Logs "out of memory" with the "|ABRT|" tag and aborts. Never returns. */
[[noreturn]] void __xp_out_of_memory(const char* file, int line);
#define XP_OUT_OF_MEMORY() __xp_out_of_memory(__FILE__, __LINE__)

/* Internal: the bytes of n items of each bytes, for such an allocation;
 * aborts as above when n is negative or the product does not fit size_t.
 * In a 32-bit build an int count times an item size passes 2^32 long before
 * memory runs out, and the wrapped product would buy a block too small for
 * what is then written into it. */
inline size_t __xp_alloc_bytes(int n, size_t each, const char* file, int line)
{
    if (n < 0 || (each != 0 && static_cast<size_t>(n) > static_cast<size_t>(-1) / each))
        __xp_out_of_memory(file, line);
    return static_cast<size_t>(n) * each;
}
#define XP_ALLOC_BYTES(n, each) __xp_alloc_bytes((n), (each), __FILE__, __LINE__)
#endif

#endif
