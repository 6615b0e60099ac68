// The offset a zone's rules put in force, read as the C libraries read a POSIX TZ string: in the
// UTC year of the instant, the two changes of that year; summer time between them, or, where the
// change back comes first (the southern hemisphere), outside them. See docs/zones.md.
#include "zones/rules.h"

namespace {

constexpr int64_t DAY = 86400;

bool is_leap(int64_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t of_era = year - era * 400;
    const int64_t of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    return era * 146097 + of_era * 365 + of_era / 4 - of_era / 100 + of_year - 719468;
}

int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

int64_t year_start(int64_t year)
{
    return days_from_civil(year, 1, 1) * DAY;
}

int64_t utc_year(int64_t t)
{
    int64_t year = 1970 + floor_div(t, 31556952);  // the Gregorian year's mean length
    while (year_start(year) > t)
        --year;
    while (year_start(year + 1) <= t)
        ++year;
    return year;
}

int days_in_month(int64_t year, int month)
{
    const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// The instant of change `c` in `year`, its local time read at `west`, the offset in force before it.
int64_t instant(const tz_change &c, int64_t year, int32_t west)
{
    int64_t day = days_from_civil(year, 1, 1);
    if (c.kind == 'J') {
        day += c.day - 1 + (is_leap(year) && c.day >= 60 ? 1 : 0);
    } else if (c.kind == 'D') {
        day += c.day;
    } else {
        day = days_from_civil(year, c.month, 1);
        const int weekday = static_cast<int>((day % 7 + 11) % 7);  // 1970-01-01 was a Thursday
        int of_month = (c.day - weekday + 7) % 7;
        for (int week = 1; week < c.week && of_month + 7 < days_in_month(year, c.month); ++week)
            of_month += 7;
        day += of_month;
    }
    return day * DAY + c.time + west;
}

}  // namespace

int32_t tz_offset_at(const tz_rules &rules, int64_t t)
{
    if (!rules.has_summer)
        return rules.standard;
    const int64_t year = utc_year(t);
    const int64_t start = instant(rules.start, year, rules.standard);
    const int64_t end = instant(rules.end, year, rules.summer);
    const bool summer = start > end ? t < end || t >= start : t >= start && t < end;
    return summer ? rules.summer : rules.standard;
}

// The offset can change only at a year's two changes that fall within that year, or at the year's
// start, where the next year's changes take over: the first of those after t with another offset.
// The calendar, and with it every year's changes, repeats after 400 years (146097 days, a whole
// number of weeks): a change after t comes within 400 years of it, in one of the TZ_HORIZON_YEARS
// years from t's own, or never.
int64_t tz_next_change(const tz_rules &rules, int64_t t)
{
    if (!rules.has_summer || rules.summer == rules.standard)
        return TZ_NEVER;
    const int32_t now = tz_offset_at(rules, t);
    const int64_t first = utc_year(t);
    for (int64_t year = first; year < first + TZ_HORIZON_YEARS; ++year) {
        const int64_t begin = year_start(year);
        const int64_t end = year_start(year + 1);
        int64_t a = instant(rules.start, year, rules.standard);
        int64_t b = instant(rules.end, year, rules.summer);
        if (b < a) {
            const int64_t swap = a;
            a = b;
            b = swap;
        }
        const int64_t candidates[] = {begin, a, b};
        for (const int64_t at : candidates) {
            if (at > t && at >= begin && at < end && tz_offset_at(rules, at) != now)
                return at;
        }
    }
    return TZ_NEVER;
}

tz_civil tz_utc(int64_t t)
{
    // The inverse of days_from_civil, over eras of 400 years.
    const int64_t days = floor_div(t, DAY);
    const int64_t of_day = t - days * DAY;
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t of_era = z - era * 146097;
    const int64_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const int64_t of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t shifted_month = (5 * of_year + 2) / 153;
    const int day = static_cast<int>(of_year - (153 * shifted_month + 2) / 5 + 1);
    const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return {year,
            month,
            day,
            static_cast<int>(of_day / 3600),
            static_cast<int>(of_day / 60 % 60),
            static_cast<int>(of_day % 60)};
}
