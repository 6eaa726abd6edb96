/* A small blocking HTTP/1.1 client: one request per TCP connection
 * ("Connection: close"), the whole response read on the caller's thread,
 * optional redirects and cookies taken over from the server. Everything the
 * client allocates lives in its own resource pool and goes with it; only the
 * proxy host is kept apart, so that changing the proxy never grows the pool. */
#ifndef XP_APP_HTTP_H
#define XP_APP_HTTP_H

#include <stdint.h>

#include "base/common.h"
#include "base/hash.h"
#include "base/interfaces.h"
#include "base/membuf.h"
#include "base/respool.h"
#include "base/url.h"
#include "io/readbuf.h"
#include "io/writebuf.h"

XP_BEGIN_DECLS

/* The method texts. The GET operations write whatever request_method points
 * to; a request whose method text is "HEAD" (whichever pointer carries it)
 * reads no body. */
XP_API extern const char* const XP_HTTP_GET;  /* "GET" */
XP_API extern const char* const XP_HTTP_POST; /* "POST" */
XP_API extern const char* const XP_HTTP_HEAD; /* "HEAD" */

/* The last response. code is the three characters of the status code and a
 * NUL; ncode is the same four bytes read as one word (so its value depends on
 * the byte order). Header names are matched without regard to case. */
typedef struct xp_http_response_t {
    union {
        char code[4];
        uint32_t ncode;
    } result;
    xp_hashtable_t* headers; /* name to value; repeated names all kept */
    xp_membuf_t* content;    /* the stored body when no output stream is set;
                                emptied by a response without a body (not
                                by HEAD's) */
} xp_http_response_t;

/* The client. The application reads lasterrmsg and sets os,
 * request_method, auto_redirect.limit and auto_set_cookie directly; the rest
 * goes through the operations below. */
typedef struct xp_http_t {
    xp_respool_t rp;            /* owns everything below except proxy_host */
    int timeout;                /* ms for the connect and each read and write; -1: none */
    xpi_ostream* os;            /* where bodies go; null: response.content.
                                   Only the final response's body goes there:
                                   a followed redirect's is read and dropped */
    xp_hashtable_t* cookies;    /* request cookies, name to value */
    xp_hashtable_t* headers;    /* extra request headers, name to value */
    char* user_agent;           /* the whole User-Agent line, CR LF included */
    xp_membuf_t* cookie_string; /* cached "Cookie: " line */
    xp_membuf_t* header_string; /* cached extra header lines */
    xp_bool cookie_dirty;
    xp_bool header_dirty;
    char* lasterrmsg;           /* text of the last failure, or null */
    xp_writebuf_t* wb;          /* request writer, 8192-byte blocks */
    xp_readbuf_t* rb;           /* response reader, lines up to 8192 bytes */
    xp_http_response_t response;
    const char* request_method; /* method of the GET operations; XP_HTTP_GET */
    struct {
        uint16_t limit;   /* 301 and 302 redirects one call may follow; 0: none.
                             Only to a Location that is an absolute http://
                             URL (anything else fails the call); a POST's
                             with a GET, the GET operations' with
                             request_method */
        uint16_t current; /* redirects followed in the running call */
    } auto_redirect;
    xp_bool auto_set_cookie;    /* with auto_redirect.limit 0: take over
                                   the Set-Cookie headers of every response.
                                   While limit is not 0 it changes nothing:
                                   only a response followed as a redirect
                                   (and from the host and port the call
                                   named) gives its cookies, whatever this
                                   says; the final response's are never
                                   taken.
                                   Taking them leaves the response's own
                                   Set-Cookie headers as received */
    char* proxy_host;           /* heap copy, or null for direct connections */
    int proxy_port;
    int resp_maxlen;            /* most bytes of a body kept in content; 0: all */
} xp_http_t;

/* Zeroes self and prepares it: user_agent (null for the default line
 * "User-Agent: Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)") goes
 * out with every request; timeout -1; request_method XP_HTTP_GET. Aborts
 * when memory runs out. */
XP_API void xp_init_http(xp_http_t* self, const char* user_agent);
/* A heap client as xp_init_http; release it with xp_destroy_http. */
XP_API xp_http_t* xp_create_http(const char* user_agent);
/* Releases everything the client holds (response texts and body included). */
XP_API void xp_close_http(xp_http_t* self);
XP_API void xp_destroy_http(xp_http_t* self);

/* Milliseconds for the connect and for each wait of a read or write; a
 * negative value waits without limit. */
XP_API void xphttp_set_timeout(xp_http_t* self, int timeout);
/* Sends every later request through the HTTP proxy host:port; a null host
 * connects directly again. */
XP_API void xphttp_set_proxy(xp_http_t* self, const char* host, int port);

/* Extra request headers, sent with every request as "name: value". Adding
 * an existing name replaces its value (names are case-sensitive here). An
 * empty name, or a name or value holding CR or LF, makes every request fail
 * until it is removed. A redirect to another host or port than the one the
 * application asked for leaves out headers named Authorization or Cookie
 * (in any case) and the cookies below; the tables themselves stay. */
XP_API void xphttp_add_header(xp_http_t* self, const char* name, const char* value);
XP_API void xphttp_del_header(xp_http_t* self, const char* name);
XP_API void xphttp_clear_headers(xp_http_t* self);
/* Request cookies, sent URL-encoded in one "Cookie: " line. An empty name,
 * or one holding CR or LF, makes every request fail until it is removed. A
 * followed redirect's Set-Cookie headers change the table only when it came
 * from the host and port the application asked for. */
XP_API void xphttp_add_cookie(xp_http_t* self, const char* name, const char* value);
XP_API void xphttp_del_cookie(xp_http_t* self, const char* name);
XP_API void xphttp_clear_cookies(xp_http_t* self);

/* Every request operation returns xp_true when a whole response was read,
 * whatever its status, and xp_false on any failure with lasterrmsg set (a
 * success leaves the previous text there). When memory for the text itself
 * runs out, lasterrmsg points at the constant "out of memory". A stored body
 * is never shorter than the response's unless the cap below cut it: memory
 * running out while storing it fails the request. The URL text forms accept
 * "http://host[:port][/target]" with or without the prefix and leave the
 * caller's text unchanged. Parameters of the GET forms are URL-encoded and
 * written right after the target: the URL supplies its own "?". */

/* GET with params, an array of pairs ended by a pair whose key is null (or
 * params null). */
XP_API xp_bool xphttp_get_url(xp_http_t* self, xp_http_url_t* url, xp_key_data_pair_t* params);
/* GET with parameters as name, value, ..., null; a null value ends the list
 * after "name=". */
XP_API xp_bool xphttp_get_url_v(xp_http_t* self, xp_http_url_t* url, ...);
XP_API xp_bool xphttp_get(xp_http_t* self, const char* url, xp_key_data_pair_t* params);
XP_API xp_bool xphttp_get_v(xp_http_t* self, const char* url, ...);
/* POST of datalen (>= 0) bytes as application/x-www-form-urlencoded. */
XP_API xp_bool xphttp_post_url(xp_http_t* self, xp_http_url_t* url, const void* postdata, int datalen);
XP_API xp_bool xphttp_post(xp_http_t* self, const char* url, const void* postdata, int datalen);
/* multipart/form-data POST; the parts follow as five arguments each: name
 * (char*), data (char*), size (int; negative: data is a NUL-terminated
 * text), filename (char*, may be null), content_type (char*, may be null:
 * application/octet-stream when there is a filename). A null name ends the
 * list. A name or filename holding CR or LF fails the request. */
XP_API xp_bool xphttp_post_url_v(xp_http_t* self, xp_http_url_t* url, ...);
XP_API xp_bool xphttp_post_v(xp_http_t* self, const char* url, ...);

/* The last response's code word (response.result.ncode). */
XP_API unsigned int xphttp_response_ncode(xp_http_t* self);
/* The value of the named header of the last response (case-insensitive; the
 * one received last when repeated), or null. Valid until the next request. */
XP_API const char* xphttp_response_header(xp_http_t* self, const char* name);
/* xphttp_response_header(self, "Location"). */
XP_API const char* xphttp_response_location(xp_http_t* self);
/* Keeps at most maxlen bytes of each stored body (0: no limit); the body is
 * still read to its end. Applies at once to the stored body too. */
XP_API void xphttp_set_response_maxlength(xp_http_t* self, int maxlen);

XP_END_DECLS

#ifdef __cplusplus
/* Internal (not exported), shared with the fuzz target: reads one response
 * from fd into self as a request does (head: the request was HEAD), and
 * takes over the cookies of the last response (false, with lasterrmsg set,
 * when memory runs out). */
bool __xphttp_receive_response(xp_http_t* self, int fd, bool head);
bool __xphttp_set_cookie_from_response(xp_http_t* self);
/* Splits text, a copy of the Location text location, into url as a redirect
 * is followed: only an absolute "http://" URL is taken; false with
 * "Malformed URL <location>" set otherwise. */
bool __xphttp_parse_location(xp_http_t* self, const char* location, char* text, xp_http_url_t* url);
#endif

#endif
