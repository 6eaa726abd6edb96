/* Client of the tubrin key/value service: one TCP connection, one request
 * line and its reply at a time, bound to one bucket named by a raw key; and
 * the skey codec, a raw key behind a 4-character check. A request whose reply
 * is not read to its end closes the connection (the bound key stays), so a
 * reply is never paired with the wrong request. */
#ifndef XP_APP_TUBRIN_H
#define XP_APP_TUBRIN_H

#include "base/common.h"
#include "base/hash.h"
#include "base/respool.h"
#include "io/readbuf.h"

XP_BEGIN_DECLS

typedef enum xp_tubrin_result_t {
    XP_TR_SUCCESS = 0,        /* request done */
    XP_TR_SUCCESS_NODATA = 1, /* the service answered "404 " */
    XP_TR_APICALLERROR = 2,   /* not allowed in this state; nothing sent, no error text */
    XP_TR_OVERFLOWERROR = 3,  /* a reply line did not fit the line reader */
    XP_TR_NETERROR = 4,       /* connect, write or read failure */
    XP_TR_PROTOERROR = 5,     /* a list line without "=" */
    XP_TR_SERVERERROR = 6     /* any other reply; the line is the error text */
} xp_tubrin_result_t;

/* State bits of xp_tubrin_t.status. */
enum { XP_TR_CONNECTED = 0x1, XP_TR_BOUND = 0x2 };

typedef struct xp_tubrin_t {
    const char* host;  /* heap copy */
    int port;
    int timeout;       /* ms for the connect and each write wait; -1 none */
    int status;        /* XP_TR_CONNECTED | XP_TR_BOUND */
    int sock;          /* while connected */
    xp_readbuf_t* rb;  /* replies; its timeout stays -1 unless the application sets it */
    char rawskey[8];   /* the bound raw key, at most 7 characters */
    char* lasterr;     /* 4096 bytes from the first error on, else null; the
                          constant "out of memory" when they could not be had */
} xp_tubrin_t;

/* Copies host, creates the line reader (lines up to bufsz - 1 bytes), state
 * 0. Aborts when memory runs out. */
XP_API void xp_init_tubrin(xp_tubrin_t* self, const char* host, int port, int bufsz, int timeout);
/* A heap client as xp_init_tubrin; release it with xp_destroy_tubrin. */
XP_API xp_tubrin_t* xp_create_tubrin(const char* host, int port, int bufsz, int timeout);
/* Disconnects when connected and frees what the client holds. */
XP_API void xp_close_tubrin(xp_tubrin_t* self);
XP_API void xp_destroy_tubrin(xp_tubrin_t* self);

/* Connects (the bound key stays bound). 2 when connected already; 4 with the
 * error text "<code>:errno=<n>" when the connect fails; else 0. */
XP_API xp_tubrin_result_t xptb_connect(xp_tubrin_t* self);
/* Closes the connection and unbinds; 2 when not connected, else 0. */
XP_API xp_tubrin_result_t xptb_disconnect(xp_tubrin_t* self);
/* Binds the first 7 characters of rawskey, in any state. A key that would
 * break the request line (empty, or holding a space, "#", "=" or a control
 * byte) is refused: the client is then unbound and the error text says why. */
XP_API void xptb_bind(xp_tubrin_t* self, const char* rawskey);
/* Asks for a new bucket (needs a connection) and binds it; *rawskey then
 * points at the client's own copy, valid until the next bind. 6 for any reply
 * but "200 " with a usable key. */
XP_API xp_tubrin_result_t xptb_new(xp_tubrin_t* self, char** rawskey);
/* Stores value (null: deletes) under itemkey in the bound bucket; both are
 * escaped on the wire. 0, 1 for "404 ", else a failure code. */
XP_API xp_tubrin_result_t xptb_put(xp_tubrin_t* self, const char* itemkey, const char* value);
/* xptb_put with a null value. */
XP_API xp_tubrin_result_t xptb_del(xp_tubrin_t* self, const char* itemkey);
/* Reads one item. 0: *value is the unescaped value inside the client's line
 * reader (valid until the next request of this client), or null for an empty
 * one. 1: *value is null. Otherwise *value is untouched. */
XP_API xp_tubrin_result_t xptb_get(xp_tubrin_t* self, const char* itemkey, char** value);
/* Every item of the bucket, unescaped, in a new table of hashsz buckets that
 * the caller destroys with xp_destroy_hashtable; a repeated key keeps its
 * first value. Any result but 0 leaves *ht null and no table behind. */
XP_API xp_tubrin_result_t xptb_get_all(xp_tubrin_t* self, xp_hashtable_t** ht, int hashsz);
/* Drops the bound bucket at the service and unbinds (on 0 and 1). */
XP_API xp_tubrin_result_t xptb_purge(xp_tubrin_t* self);
/* The last error text, or "NO ERROR"; it stays until replaced or closed. */
XP_API const char* xptb_lasterror(xp_tubrin_t* self);

/* The skey check is a guard against mistyped or mangled keys, not against
 * forgery: anyone can compute it. */
/* Writes the skey of the raw key s (check, s, NUL: strlen(s) + 5 bytes) into
 * dest and returns dest. */
XP_API char* xp_encode_rawskey(const char* s, char* dest);
/* The same into strlen(s) + 5 bytes of pool memory; null when that
 * allocation fails. */
XP_API char* xprp_encode_rawskey(xp_respool_t* pool, const char* s);
/* The raw key inside the skey s (s + 4) when its check matches, else null
 * (also for null or a text shorter than 4 characters). */
XP_API const char* xp_decode_skey(const char* s);

XP_END_DECLS

#ifdef __cplusplus
#include <cstdint>
/* Internal, for tests that recompute the check independently: the seed
 * table, the shift constant and the digit alphabet (62 characters). */
struct __xptb_skey_params_t {
    const int32_t* rand_tab;
    int shift_k;
    const char* map;
};
extern "C" XP_API __xptb_skey_params_t __xptb_skey_params(void);
#endif

#endif
