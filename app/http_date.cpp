/* HTTP dates by fixed positions. The fourth character tells the form apart:
 * a space for asctime, a comma for RFC 1123, anything else for RFC 850. Every
 * numeric field must be digits and in its calendar range; nothing rolls over
 * into the next field. Writing breaks the time down by arithmetic on the
 * proleptic Gregorian calendar, without the C library. */
#include "app/http_date.h"

#include <string.h>

#include <initializer_list>
#include <limits>

namespace {

// Days from 1 March to the first of each month, January first: the year is
// counted from 1 March so that the leap day comes last.
const int dayoffset[12] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};
const char mon[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char wday[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The n-digit number at s, or -1 when a character is not a digit.
int __digits(const char* s, int n)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// 1 to 12 for "Jan" to "Dec" exactly as written, else -1.
int __cnvt_month(const char* s)
{
    for (int i = 0; i < 12; ++i)
        if (memcmp(s, mon[i], 3) == 0)
            return i + 1;
    return -1;
}

int __days_in_month(int year, int m0)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m0 == 1 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))
        return 29;
    return days[m0];
}

// tm holds the fields as read: tm_year the full year less 1900, tm_mon 0-11
// (or negative for a bad month), every other field -1 where a digit was
// missing. -1 for a field out of range, a year before 1970, or a time that
// does not fit time_t.
time_t __timegm(const struct tm* tm)
{
    const int year = tm->tm_year + 1900;
    if (year < 1970 || tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_mday < 1 ||
        tm->tm_mday > __days_in_month(year, tm->tm_mon) || tm->tm_hour < 0 || tm->tm_hour > 23 ||
        tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_sec < 0 || tm->tm_sec > 60)
        return -1;
    const long long y = tm->tm_year - (tm->tm_mon < 2 ? 1 : 0);
    const long long days =
        365 * y + y / 4 - y / 100 + (y / 100 + 3) / 4 + dayoffset[tm->tm_mon] + tm->tm_mday - 1 - 25508;
    const long long secs = ((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec;
    if (secs < 0 || static_cast<unsigned long long>(secs) >
                        static_cast<unsigned long long>(std::numeric_limits<time_t>::max()))
        return -1;
    return static_cast<time_t>(secs);
}

// Where a form keeps its fields; the day is read by the caller, since
// asctime pads it.
struct Layout {
    int month, year, year_digits, hour, min, sec;
};

time_t __convert(const char* s, const Layout& at, int day)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    int year = __digits(s + at.year, at.year_digits);
    if (at.year_digits == 2 && year >= 0)
        year += 1900;
    tm.tm_year = year - 1900;
    tm.tm_mon = __cnvt_month(s + at.month) - 1;
    tm.tm_mday = day;
    tm.tm_hour = __digits(s + at.hour, 2);
    tm.tm_min = __digits(s + at.min, 2);
    tm.tm_sec = __digits(s + at.sec, 2);
    return __timegm(&tm);
}

bool __chars_at(const char* s, std::initializer_list<int> positions, char c)
{
    for (int i : positions)
        if (s[i] != c)
            return false;
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
time_t __parse_rfc1123_date(const char* s, size_t len)
{
    if (len != 29 || !__chars_at(s, {4, 7, 11, 16, 25}, ' ') || !__chars_at(s, {19, 22}, ':') ||
        memcmp(s + 26, "GMT", 3) != 0)
        return -1;
    return __convert(s, Layout{8, 12, 4, 17, 20, 23}, __digits(s + 5, 2));
}

// "Sunday, 06-Nov-94 08:49:37 GMT": the weekday's first letters give its
// length, and the rest is read as if it had six letters.
time_t __parse_rfc850_date(const char* s, size_t len)
{
    size_t wlen;
    switch (s[0]) {
    case 'F':
    case 'M':
        wlen = 6;
        break;
    case 'S':
        if (s[1] == 'a')
            wlen = 8;
        else if (s[1] == 'u')
            wlen = 6;
        else
            return -1;
        break;
    case 'T':
        if (s[1] == 'u')
            wlen = 7;
        else if (s[1] == 'h')
            wlen = 8;
        else
            return -1;
        break;
    case 'W':
        wlen = 9;
        break;
    default:
        return -1;
    }
    const char* p = s + (wlen - 6);
    if (len - (wlen - 6) != 30 || !__chars_at(p, {7, 17, 26}, ' ') || !__chars_at(p, {10, 14}, '-') ||
        !__chars_at(p, {20, 23}, ':') || memcmp(p + 27, "GMT", 3) != 0)
        return -1;
    return __convert(p, Layout{11, 15, 2, 18, 21, 24}, __digits(p + 8, 2));
}

// "Sun Nov  6 08:49:37 1994", or with the day's pad left out,
// "Sun Nov 6 08:49:37 1994".
time_t __parse_asctime_date(const char* s, size_t len)
{
    if (len < 23)
        return -1;
    if (s[9] != ' ') {
        if (len != 24 || !__chars_at(s, {3, 7, 19}, ' ') || !__chars_at(s, {13, 16}, ':'))
            return -1;
        const int tens = s[8] == ' ' ? 0 : __digits(s + 8, 1);
        const int ones = __digits(s + 9, 1);
        return __convert(s, Layout{4, 20, 4, 11, 14, 17}, tens < 0 || ones < 0 ? -1 : tens * 10 + ones);
    }
    if (len != 23 || !__chars_at(s, {3, 7, 18}, ' ') || !__chars_at(s, {12, 15}, ':'))
        return -1;
    return __convert(s, Layout{4, 19, 4, 10, 13, 16}, __digits(s + 8, 1));
}

char* __put2(char* p, int v)
{
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// The first and the last second with a four-digit year.
constexpr long long kFirstTime = -62167219200LL; // 0000-01-01 00:00:00
constexpr long long kLastTime = 253402300799LL;  // 9999-12-31 23:59:59

} // namespace

time_t xp_parse_http_date(const char* s)
{
    const size_t len = strlen(s);
    if (len < 4)
        return -1;
    switch (s[3]) {
    case ' ':
        return __parse_asctime_date(s, len);
    case ',':
        return __parse_rfc1123_date(s, len);
    default:
        return __parse_rfc850_date(s, len);
    }
}

char* xp_make_http_date(time_t t, char* buf)
{
    long long v = static_cast<long long>(t);
    if (v < kFirstTime)
        v = kFirstTime;
    else if (v > kLastTime)
        v = kLastTime;
    long long days = v / 86400;
    long long rem = v % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    const int wd = static_cast<int>((days % 7 + 11) % 7); // 1970-01-01 was a Thursday
    // Civil date from days, with eras of 400 years starting on 1 March.
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 2 : mp - 10); // 0-11
    const int year = static_cast<int>(yoe + era * 400 + (month < 2 ? 1 : 0));
    const int secs = static_cast<int>(rem);

    char* p = buf;
    memcpy(p, wday[wd], 3);
    p[3] = ',';
    p[4] = ' ';
    p = __put2(p + 5, day);
    *p++ = ' ';
    memcpy(p, mon[month], 3);
    p[3] = ' ';
    p = __put2(p + 4, year / 100);
    p = __put2(p, year % 100);
    *p++ = ' ';
    p = __put2(p, secs / 3600);
    *p++ = ':';
    p = __put2(p, secs / 60 % 60);
    *p++ = ':';
    p = __put2(p, secs % 60);
    memcpy(p, " GMT", 5);
    return buf;
}
