// A zone's rules from its POSIX TZ string, and the offset they put in force at an instant. The
// parser is constexpr, so that the build checks every row with the very code ktzd runs: a rule
// the build accepts is the rule ktzd follows. Instants are seconds since the epoch, in 64 bits
// whatever time_t is.
#pragma once

#include <stdint.h>

/// One change between standard and summer time: a date rule of the year and a local time of day.
struct tz_change {
    char kind;     ///< 'M' (Mm.w.d), 'J' (Jn: 1 to 365, February 29 never counted) or 'D' (n: 0 to 365)
    int month;     ///< 1 to 12, for 'M'
    int week;      ///< 1 to 5, 5 meaning the last, for 'M'
    int day;       ///< the weekday, Sunday 0, for 'M'; the day number for 'J' and 'D'
    int32_t time;  ///< seconds after local midnight, -167 to 167 hours
};

/// A POSIX TZ string read: offsets in seconds west of UTC, and for summer time its two changes.
struct tz_rules {
    int32_t standard;  ///< standard time
    int32_t summer;    ///< summer time; equal to standard where there is none
    bool has_summer;   ///< whether the string names a summer time, and so its changes
    tz_change start;   ///< into summer time, in standard local time
    tz_change end;     ///< back to standard time, in summer local time
};

/// No further change: the instant tz_next_change gives a zone whose offset never changes.
inline constexpr int64_t TZ_NEVER = INT64_MAX;

/// The instants the functions below take, seconds either side of 1970 (about 146 billion years):
/// far beyond any clock, and within what their arithmetic holds in 64 bits.
inline constexpr int64_t TZ_INSTANT_LIMIT = INT64_C(1) << 62;

/// The years tz_next_change looks through for the next change, from the instant's own: the
/// Gregorian calendar's cycle of 400 years, and the instant's own year, which it may be late in.
inline constexpr int64_t TZ_HORIZON_YEARS = 401;

/// The offset in force at instant `t`, seconds west of UTC; `t` within TZ_INSTANT_LIMIT of 1970.
int32_t tz_offset_at(const tz_rules &rules, int64_t t);

/// The first instant after `t` at which the offset in force changes, however far ahead, or
/// TZ_NEVER; `t` within TZ_INSTANT_LIMIT of 1970.
int64_t tz_next_change(const tz_rules &rules, int64_t t);

/// The UTC calendar date and time of day of instant `t`.
struct tz_civil {
    int64_t year;
    int month, day, hour, minute, second;
};

/// Instant `t` as a UTC calendar date and time of day.
tz_civil tz_utc(int64_t t);

// --- The parser, in POSIX's grammar: std offset [dst [offset] ,date[/time],date[/time]] ------

namespace tz_detail {

constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
constexpr bool is_alpha(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// An abbreviation: three or more letters, or three or more of letters, digits, '+' and '-' in
// angle brackets. nullptr where there is none.
constexpr const char *name(const char *s)
{
    const char *start = s;
    if (*s == '<') {
        ++s;
        while (is_alpha(*s) || is_digit(*s) || *s == '+' || *s == '-')
            ++s;
        return *s == '>' && s - start >= 4 ? s + 1 : nullptr;
    }
    while (is_alpha(*s))
        ++s;
    return s - start >= 3 ? s : nullptr;
}

// A decimal number from `low` to `high`.
constexpr const char *number(const char *s, int low, int high, int *value)
{
    if (!is_digit(*s))
        return nullptr;
    int n = 0;
    for (; is_digit(*s); ++s) {
        n = n * 10 + (*s - '0');
        if (n > high)
            return nullptr;
    }
    *value = n;
    return n >= low ? s : nullptr;
}

// [+-]hh[:mm[:ss]], hours up to `max_hours`, minutes and seconds below 60: seconds, negative
// where the sign is '-'.
constexpr const char *hours(const char *s, int max_hours, int32_t *seconds)
{
    int32_t sign = 1;
    if (*s == '+' || *s == '-')
        sign = *s++ == '-' ? -1 : 1;
    int h = 0;
    int m = 0;
    int sec = 0;
    s = number(s, 0, max_hours, &h);
    if (s != nullptr && *s == ':') {
        s = number(s + 1, 0, 59, &m);
        if (s != nullptr && *s == ':')
            s = number(s + 1, 0, 59, &sec);
    }
    if (s != nullptr)
        *seconds = sign * (h * 3600 + m * 60 + sec);
    return s;
}

// ,date[/time]: Mm.w.d, Jn or n, and a time of day that is 02:00 unless given.
constexpr const char *change(const char *s, tz_change *c)
{
    if (*s++ != ',')
        return nullptr;
    *c = {'D', 0, 0, 0, 2 * 3600};
    if (*s == 'M') {
        c->kind = 'M';
        s = number(s + 1, 1, 12, &c->month);
        s = s != nullptr && *s == '.' ? number(s + 1, 1, 5, &c->week) : nullptr;
        s = s != nullptr && *s == '.' ? number(s + 1, 0, 6, &c->day) : nullptr;
    } else if (*s == 'J') {
        c->kind = 'J';
        s = number(s + 1, 1, 365, &c->day);
    } else {
        s = number(s, 0, 365, &c->day);
    }
    if (s != nullptr && *s == '/')
        s = hours(s + 1, 167, &c->time);
    return s;
}

}  // namespace tz_detail

/// Reads POSIX TZ string `s` whole into *rules: false where any of it is not POSIX's grammar, a
/// name without its offset among it ("CET"), or names a summer time without its changes.
constexpr bool tz_parse(const char *s, tz_rules *rules)
{
    using namespace tz_detail;
    tz_rules r{0, 0, false, {}, {}};
    s = name(s);
    if (s == nullptr)
        return false;
    s = hours(s, 24, &r.standard);
    if (s == nullptr)
        return false;
    r.summer = r.standard;
    if (*s != '\0') {
        s = name(s);
        if (s == nullptr)
            return false;
        r.has_summer = true;
        r.summer = r.standard - 3600;
        if (*s != ',' && (s = hours(s, 24, &r.summer)) == nullptr)
            return false;
        s = change(s, &r.start);
        s = s != nullptr ? change(s, &r.end) : nullptr;
        if (s == nullptr || *s != '\0')
            return false;
    }
    *rules = r;
    return true;
}

/// Reads a row's POSIX TZ string as tz_parse does, and the Default row's bare abbreviation
/// ("UTC") as UTC, as the C libraries read it where no zone file has its name.
constexpr bool tz_parse_row(const char *s, tz_rules *rules)
{
    const char *end = tz_detail::name(s);
    if (end == nullptr || *end != '\0')
        return tz_parse(s, rules);
    *rules = {0, 0, false, {}, {}};
    return true;
}
