/* Client of the farlo database gateway: one TCP connection, transaction
 * commands and statements as single lines, rows read one line at a time and
 * split into columns on demand. After any failed read or write the position
 * in the reply stream is lost, so the client refuses everything until it is
 * disconnected. */
#ifndef XP_APP_FARLO_H
#define XP_APP_FARLO_H

#include <stdarg.h>
#include <stdint.h>

#include "base/array.h"
#include "base/common.h"
#include "io/readbuf.h"

XP_BEGIN_DECLS

typedef enum xp_farlo_result_t {
    XP_FR_SUCCESS = 0,        /* done; for a fetch: a row was read */
    XP_FR_SUCCESS_NODATA = 1, /* no (more) rows */
    XP_FR_APICALLERROR = 2,   /* not allowed in the current state */
    XP_FR_OVERFLOWERROR = 3,  /* statement line or reply line too long */
    XP_FR_NETERROR = 4,       /* connect, write or read failure */
    XP_FR_PROTOERROR = 5,     /* declared; never returned */
    XP_FR_SERVERERROR = 6     /* a reply other than "200 "; the line is the error text */
} xp_farlo_result_t;

/* State bits of xp_farlo_t.status. */
enum {
    XP_FR_CONNECTED = 0x1,
    XP_FR_STMT_OPENED = 0x4, /* rows may follow */
    XP_FR_ROW = 0x8,         /* curline is a row */
    XP_FR_SPLIT = 0x10       /* curline has been split into cols */
};
#define XP_FR_ERROR_PENDING 0x80000000u

typedef struct xp_farlo_t {
    char* server;    /* heap copy */
    int port;
    int timeout;     /* ms for the connect and each write and read wait; -1 none */
    uint32_t status;
    char* curline;   /* the current reply or row, inside rb */
    int sock;
    xp_readbuf_t* rb;     /* chunk bufsz */
    xp_array_t* cols;     /* column texts of the current row, pointing into curline */
    char* lasterr;        /* 4096 bytes from the first error on, else null; the
                             constant "out of memory" when they could not be had */
    xp_array_t* all_rows; /* copies made by xpfl_stmt_fetch_all, from its first use */
    char* cmdbuf;         /* 2 x bufsz bytes where statement lines are assembled */
    void* rows_mem;       /* the blocks that hold the texts all_rows points at */
} xp_farlo_t;

/* Copies server, creates the line reader (lines up to bufsz - 1 bytes), the
 * column array and the statement work area; state 0. Aborts when memory runs
 * out. */
XP_API void xp_init_farlo(xp_farlo_t* self, const char* server, int port, int bufsz, int socket_timeout);
/* A heap client as xp_init_farlo; release it with xp_destroy_farlo. */
XP_API xp_farlo_t* xp_create_farlo(const char* server, int port, int bufsz, int socket_timeout);
/* Disconnects when connected and frees what the client holds. */
XP_API void xp_close_farlo(xp_farlo_t* self);
XP_API void xp_destroy_farlo(xp_farlo_t* self);

/* 2 (no text) when connected already; 4 with "<code>:errno=<n>" when the
 * connect fails; else 0 with only the connected bit set. */
XP_API xp_farlo_result_t xpfl_connect(xp_farlo_t* self);
/* Closes the socket and clears every bit, a pending error too; 2 when not
 * connected. */
XP_API xp_farlo_result_t xpfl_disconnect(xp_farlo_t* self);

/* Transaction commands "TS", "TE", "RB", "CI": the whole reply, up to its
 * empty line, is read and skipped. 2 with a text naming the state when a
 * statement is open, an error is pending or the client is not connected. */
XP_API xp_farlo_result_t xpfl_trans_open(xp_farlo_t* self);
XP_API xp_farlo_result_t xpfl_trans_close(xp_farlo_t* self);
XP_API xp_farlo_result_t xpfl_trans_rollback(xp_farlo_t* self);
XP_API xp_farlo_result_t xpfl_trans_commit(xp_farlo_t* self);

/* Sends a statement: prefix ("*" for xpfl_stmt_open), cmd, a space and the
 * escaped parameters (texts, null for NULL) separated by ",". 0 opens the
 * statement: fetch its rows. 3 ("COMMAND BUFFER OVERFLOW", nothing sent) when
 * the line exceeds 2 x bufsz - 1 bytes, in any state; 2 when cmd or prefix
 * holds LF (it would make two commands) or in a wrong state. */
XP_API xp_farlo_result_t xpfl_stmt_open(xp_farlo_t* self, const char* cmd, int paramcnt, ...);
XP_API xp_farlo_result_t xpfl_stmt_open_ex(xp_farlo_t* self, char prefix, const char* cmd, int paramcnt, ...);
XP_API xp_farlo_result_t xpfl_stmt_open_v(xp_farlo_t* self, char prefix, const char* cmd, int paramcnt,
                                          va_list ap);
/* The parameters are the items of params, in order. */
XP_API xp_farlo_result_t xpfl_stmt_open_ar(xp_farlo_t* self, char prefix, const char* cmd, xp_array_t* params);

/* Reads the next row: 0 a row, 1 the end of the rows (the statement is then
 * closed), 2 in a wrong state, 3 or 4 on a failed read (an error is then
 * pending). 2 with "out of memory" also when a row holding a NUL byte (split
 * as it is read) cannot be split: that row is skipped, the next fetch reads
 * the one after it. */
XP_API xp_farlo_result_t xpfl_stmt_fetch(xp_farlo_t* self);
/* Column col of the current row, decoded; null for a NULL column, an index
 * outside the row or a wrong state. Valid until the next fetch or command.
 * The row is split into its columns at the first of these calls; when that
 * cannot be done for want of memory, the row is dropped (null here, -1
 * from the count) and the error text is "out of memory". */
XP_API const char* xpfl_stmt_get_column(xp_farlo_t* self, int col);
/* Columns of the current row, or -1 in a wrong state (or, as above, when
 * memory for the columns ran out). */
XP_API int xpfl_stmt_get_column_cnt(xp_farlo_t* self);
/* Reads all remaining rows into one row-major array of *nrow x *ncol texts
 * (ncol from the first row; shorter rows are padded with null, longer ones
 * cut). The array is the client's, valid until the next fetch_all,
 * stmt_close or close. No rows: 1 with null and zero counts. A failure
 * midway drops the rows read and leaves the outputs as they were. When
 * memory for the copies runs out: 2 with "out of memory", the statement's
 * remaining rows read away (a failure reading them is returned instead). */
XP_API xp_farlo_result_t xpfl_stmt_fetch_all(xp_farlo_t* self, char*** results, int* ncol, int* nrow);
/* Drops the fetch_all copies and reads away the unread rows of an open
 * statement. 2 unless connected without a pending error. */
XP_API xp_farlo_result_t xpfl_stmt_close(xp_farlo_t* self);
/* The last error text, or "NO ERROR"; it stays until replaced or closed. */
XP_API const char* xpfl_lasterror(xp_farlo_t* self);

XP_END_DECLS

#endif
