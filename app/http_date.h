/* HTTP dates: reads the three forms HTTP/1.1 allows (RFC 1123, RFC 850 and
 * asctime) by fixed positions, and writes RFC 1123. Keeps no state; any
 * thread may call it. */
#ifndef XP_APP_HTTP_DATE_H
#define XP_APP_HTTP_DATE_H

#include <time.h>

#include "base/common.h"

XP_BEGIN_DECLS

/* Seconds since 1970-01-01 00:00:00 UTC for s, a NUL-terminated text in one
 * of the forms "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37
 * GMT" (years 70-99, meaning 19xx) or "Sun Nov  6 08:49:37 1994" (taken as
 * UTC; the day's pad space may be left out). -1 when the text is not such a
 * date: a wrong length or separator, a non-digit, a month name other than
 * "Jan".."Dec", a field out of its range (the day beyond its month's last,
 * the second above 60), a year before 1970, or a time that time_t cannot
 * hold. The weekday is not checked against the date. */
XP_API time_t xp_parse_http_date(const char* s);

/* Writes t as "Sun, 06 Nov 1994 08:49:37 GMT" (29 characters and a NUL)
 * into buf, which holds at least 30 bytes, and returns buf. A time before
 * year 0 or after 9999 is written as the first or last second of that
 * range, so the text always has four year digits. Can't fail. */
XP_API char* xp_make_http_date(time_t t, char* buf);

XP_END_DECLS

#endif
