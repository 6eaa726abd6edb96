// HTTP dates: the three forms read, RFC 1123 written, checked against the C
// library's UTC calendar (timegm, gmtime_r).
#include "app/http_date.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
// The Microsoft runtime's UTC calendar covers only 1970 to 3000; the tests
// span every four-digit year, so the reference here is the proleptic
// Gregorian calendar by days since 1970 (civil dates counted in 400-year
// eras of 146097 days).
namespace {

long long days_from_civil(long long y, int m, int d)
{
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Normalises like timegm: out-of-range days roll into the next month.
time_t timegm(struct tm* tm)
{
    long long y = tm->tm_year + 1900LL + tm->tm_mon / 12;
    int m = tm->tm_mon % 12;
    if (m < 0) {
        m += 12;
        y--;
    }
    const long long days = days_from_civil(y, m + 1, 1) + tm->tm_mday - 1;
    return static_cast<time_t>(((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec);
}

struct tm* gmtime_r(const time_t* t, struct tm* tm)
{
    long long secs = *t;
    long long days = secs / 86400;
    long long sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        days--;
    }
    *tm = {};
    tm->tm_hour = static_cast<int>(sod / 3600);
    tm->tm_min = static_cast<int>(sod / 60 % 60);
    tm->tm_sec = static_cast<int>(sod % 60);
    tm->tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const long long y = yoe + era * 400 + (m <= 2);
    tm->tm_year = static_cast<int>(y - 1900);
    tm->tm_mon = m - 1;
    tm->tm_mday = d;
    tm->tm_yday = static_cast<int>(days - days_from_civil(y, 1, 1));
    return tm;
}

}  // namespace
#endif

namespace {

const char* const kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDay[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDay[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

time_t utc(int year, int mon, int day, int hh, int mm, int ss)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    return timegm(&tm);
}

// The date of tm in one of the forms: 0 RFC 1123, 1 RFC 850, 2 asctime,
// 3 asctime without the day's pad.
std::string fmt(const struct tm& tm, int form)
{
    char buf[64];
    switch (form) {
    case 0: // RFC 1123
        snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDay[tm.tm_wday], tm.tm_mday,
                 kMon[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        break;
    case 1: // RFC 850
        snprintf(buf, sizeof buf, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", kLongDay[tm.tm_wday], tm.tm_mday,
                 kMon[tm.tm_mon], tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
        break;
    case 2: // asctime, day padded with a space
        snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %04d", kDay[tm.tm_wday], kMon[tm.tm_mon],
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
        break;
    default: // asctime, day unpadded
        snprintf(buf, sizeof buf, "%s %s %d %02d:%02d:%02d %04d", kDay[tm.tm_wday], kMon[tm.tm_mon],
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
        break;
    }
    return buf;
}

std::string rfc1123(const struct tm& tm) { return fmt(tm, 0); }

// Writes into a heap buffer of exactly 30 bytes, so that AddressSanitizer
// sees any byte written past the promised size.
std::string make(time_t t)
{
    std::unique_ptr<char[]> buf(new char[30]);
    EXPECT_EQ(xp_make_http_date(t, buf.get()), buf.get());
    EXPECT_EQ(strlen(buf.get()), 29u) << buf.get();
    return buf.get();
}

TEST(HttpDate, AcceptanceTable)
{
    const time_t nov6 = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        const char* text;
        time_t want;
    };
    const Case cases[] = {
        // The three forms of one moment.
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
        {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
        {"Sun Nov  6 08:49:37 1994", nov6},
        {"Sun Nov 6 08:49:37 1994", nov6},
        {"Sun Nov 06 08:49:37 1994", nov6},
        // RFC 850 weekdays of every length; only the first letters count.
        {"Monday, 07-Nov-94 08:49:37 GMT", nov6 + 86400},
        {"Tuesday, 08-Nov-94 08:49:37 GMT", nov6 + 2 * 86400},
        {"Wednesday, 09-Nov-94 08:49:37 GMT", nov6 + 3 * 86400},
        {"Thursday, 10-Nov-94 08:49:37 GMT", nov6 + 4 * 86400},
        {"Friday, 11-Nov-94 08:49:37 GMT", nov6 + 5 * 86400},
        {"Saturday, 12-Nov-94 08:49:37 GMT", nov6 + 6 * 86400},
        {"Fxxxxx, 11-Nov-94 08:49:37 GMT", nov6 + 5 * 86400},
        {"Xriday, 11-Nov-94 08:49:37 GMT", -1},
        {"Sxnday, 06-Nov-94 08:49:37 GMT", -1},
        {"Wednesday, 09-Nov-94 08:49:37 GMTx", -1},
        {"Sunday, 06-Nov-94 08:49:37 GM", -1},
        // The weekday is not checked against the date.
        {"Mon, 06 Nov 1994 08:49:37 GMT", nov6},
        // Two-digit years mean 19xx; before 1970 is refused.
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Wednesday, 31-Dec-69 23:59:59 GMT", -1},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        // (With a 32-bit time_t, as in the Windows build, it does not fit.)
        {"Fri, 31 Dec 9999 23:59:59 GMT", sizeof(time_t) >= 8 ? utc(9999, 12, 31, 23, 59, 59) : -1},
        // Names and zone exactly as written; nothing before or after.
        {"Sun, 06 nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", -1},
        {" Sun, 06 Nov 1994 08:49:37 GMT", -1},
        {"Sun Nov  6 08:49:37 1994 ", -1},
        {"Sun Nov  6 08:49:37 199", -1},
        {"Sun Nov 6 08:49:37 1994x", -1},
        // Too short to tell, or a comma at index 3 with the wrong length.
        {"", -1},
        {"Sun", -1},
        {"Sun,", -1},
        {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
        // Separators in their places.
        {"Sun, 06-Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 08.49:37 GMT", -1},
        {"Sunday, 06 Nov-94 08:49:37 GMT", -1},
        {"Sun Nov  6 08-49:37 1994", -1},
        {"Sun Nov 6 08:49:37-1994", -1},
        // Every numeric field is digits.
        {"Sun, 0x Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 19 4 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 08:-9:37 GMT", -1},
        {"Sunday, 06-Nov-9x 08:49:37 GMT", -1},
        {"Sun Nov x6 08:49:37 1994", -1},
        {"Sun Nov  x 08:49:37 1994", -1},
        {"Sun Nov 6 08:49:3/ 1994", -1},
        // Every field in its range; nothing rolls into the next field.
        {"Tue, 29 Feb 2000 12:00:00 GMT", utc(2000, 2, 29, 12, 0, 0)},
        {"Thu, 29 Feb 1996 00:00:00 GMT", utc(1996, 2, 29, 0, 0, 0)},
        {"Thu, 29 Feb 1900 00:00:00 GMT", -1},
        {"Mon, 29 Feb 2100 00:00:00 GMT", -1},
        {"Sat, 31 Feb 1994 00:00:00 GMT", -1},
        {"Sat, 31 Apr 1994 00:00:00 GMT", -1},
        {"Sat, 00 Apr 1994 00:00:00 GMT", -1},
        {"Sat, 32 Jan 1994 00:00:00 GMT", -1},
        {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
        {"Sun, 06 Nov 1994 08:60:00 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:61 GMT", -1},
        // A leap second is the first second of the next minute.
        {"Sat, 31 Dec 2016 23:59:60 GMT", utc(2017, 1, 1, 0, 0, 0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xp_parse_http_date(c.text), c.want) << '"' << c.text << '"';
}

// The last year whose every second a time_t holds: 2400 and beyond with a
// 64-bit time_t; 2037 with the 32-bit one of the i386 C library, which ends
// on 19 January 2038.
constexpr int kLastWholeYear = sizeof(time_t) >= 8 ? 2400 : 2037;

// Every day from 1970 to 2400 (to 2037 with a 32-bit time_t), at a time of
// day that moves from one day to the next, and every day number up to 31 in
// every month: timegm decides whether the date exists (it rolls a date that
// doesn't over into the next month), and each form must agree with it or
// refuse the date.
TEST(HttpDate, EveryDayFrom1970To2400AgainstTimegm)
{
    int checked = 0;
    for (int year = 1970; year <= kLastWholeYear; ++year) {
        for (int mon = 1; mon <= 12; ++mon) {
            for (int day = 1; day <= 31; ++day) {
                const int sod = static_cast<int>((year * 372LL + mon * 31 + day) * 7919 % 86400);
                const time_t t = utc(year, mon, day, sod / 3600, sod / 60 % 60, sod % 60);
                struct tm tm;
                ASSERT_NE(gmtime_r(&t, &tm), nullptr);
                const bool exists = tm.tm_mday == day;
                // The text as written for the date asked, even one that
                // doesn't exist; its weekday is the rolled date's, which the
                // parser ignores anyway.
                tm.tm_year = year - 1900;
                tm.tm_mon = mon - 1;
                tm.tm_mday = day;
                const time_t want = exists ? t : -1;
                for (int form = 0; form < 4; ++form) {
                    if (form == 1 && year > 1999)
                        continue;
                    const std::string text = fmt(tm, form);
                    ASSERT_EQ(xp_parse_http_date(text.c_str()), want) << '"' << text << '"';
                }
                if (exists) {
                    ASSERT_EQ(make(t), rfc1123(tm));
                    ++checked;
                }
            }
        }
    }
    EXPECT_EQ(checked, utc(kLastWholeYear + 1, 1, 1, 0, 0, 0) / 86400);
}

// The last second of a 32-bit time_t reads at both widths; the next one only
// where time_t holds it, and is refused, not wrapped, where it does not.
TEST(HttpDate, SecondsPastA32BitTimeAreRefusedWhereTimeIs32Bits)
{
    EXPECT_EQ(static_cast<long long>(xp_parse_http_date("Tue, 19 Jan 2038 03:14:07 GMT")), 2147483647LL);
    const long long past = static_cast<long long>(xp_parse_http_date("Tue, 19 Jan 2038 03:14:08 GMT"));
    const long long far = static_cast<long long>(xp_parse_http_date("Sat, 01 Jan 2107 00:00:00 GMT"));
    if constexpr (sizeof(time_t) >= 8) {
        EXPECT_EQ(past, 2147483648LL);
        EXPECT_EQ(far, 4323283200LL);
    } else {
        EXPECT_EQ(past, -1);
        EXPECT_EQ(far, -1);
    }
}

// Random times over every four-digit year: the text is gmtime_r's breakdown;
// from 1970 on it reads back to the same second.
TEST(HttpDate, RandomTimesRoundTrip)
{
    std::mt19937_64 rng(7);
    // A 32-bit time_t (1901 to 2038) lies wholly inside the four-digit years.
    const time_t first = sizeof(time_t) >= 8 ? utc(0, 1, 1, 0, 0, 0) : std::numeric_limits<time_t>::min();
    const time_t last = sizeof(time_t) >= 8 ? utc(9999, 12, 31, 23, 59, 59) : std::numeric_limits<time_t>::max();
    std::uniform_int_distribution<long long> any(first, last), modern(0, last);
    for (int i = 0; i < 100000; ++i) {
        const time_t t = static_cast<time_t>(i % 2 ? any(rng) : modern(rng));
        struct tm tm;
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        const std::string text = make(t);
        ASSERT_EQ(text, rfc1123(tm)) << t;
        ASSERT_EQ(xp_parse_http_date(text.c_str()), t < 0 ? -1 : t) << text;
    }
}

// Times without a four-digit year are written as the nearest one that has
// it, so the text never outgrows its 30 bytes.
TEST(HttpDate, WritesTheEdgesOfFourDigitYears)
{
    struct Case {
        time_t t;
        const char* text;
    };
    std::vector<Case> cases = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {utc(2023, 12, 25, 7, 5, 3), "Mon, 25 Dec 2023 07:05:03 GMT"},
    };
    if constexpr (sizeof(time_t) >= 8) {
        const time_t first = utc(0, 1, 1, 0, 0, 0);
        const time_t last = utc(9999, 12, 31, 23, 59, 59);
        cases.insert(cases.end(), {
            {first, "Sat, 01 Jan 0000 00:00:00 GMT"},
            {first - 1, "Sat, 01 Jan 0000 00:00:00 GMT"},
            {std::numeric_limits<time_t>::min(), "Sat, 01 Jan 0000 00:00:00 GMT"},
            {last, "Fri, 31 Dec 9999 23:59:59 GMT"},
            {last + 1, "Fri, 31 Dec 9999 23:59:59 GMT"},
            {std::numeric_limits<time_t>::max(), "Fri, 31 Dec 9999 23:59:59 GMT"},
        });
    } else {
        // A 32-bit time_t never leaves the four-digit years: its ends are
        // written as they are.
        cases.insert(cases.end(), {
            {std::numeric_limits<time_t>::min(), "Fri, 13 Dec 1901 20:45:52 GMT"},
            {std::numeric_limits<time_t>::max(), "Tue, 19 Jan 2038 03:14:07 GMT"},
        });
    }
    for (const auto& c : cases)
        EXPECT_EQ(make(c.t), c.text) << c.t;
}

}  // namespace
