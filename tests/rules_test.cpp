// The rules of POSIX TZ strings as ktzd reads and evaluates them, against the C library's own
// reading of the same strings: localtime_r with TZ set to each.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <set>
#include <string>
#include <vector>

#include "c_library_zone.h"
#include "zones/rules.h"
#include "zones/zones.h"

namespace {

constexpr int64_t HOUR = 3600;
constexpr int64_t DAY = 24 * HOUR;

bool operator==(const tz_change &a, const tz_change &b)
{
    return a.kind == b.kind && a.month == b.month && a.week == b.week && a.day == b.day && a.time == b.time;
}

struct reading {
    const char *text;
    tz_rules rules;
};

TEST(Rules, ReadsEveryFormOfTheGrammar)
{
    const tz_change none{};
    const reading readings[] = {
        {"CST-8", {-8 * HOUR, -8 * HOUR, false, none, none}},
        {"<+04>-4", {-4 * HOUR, -4 * HOUR, false, none, none}},
        {"<-03>+3", {3 * HOUR, 3 * HOUR, false, none, none}},
        {"MART9:30", {9 * HOUR + 1800, 9 * HOUR + 1800, false, none, none}},
        {"NST3:30NDT,M3.2.0,M11.1.0", {12600, 9000, true, {'M', 3, 2, 0, 2 * HOUR}, {'M', 11, 1, 0, 2 * HOUR}}},
        {"LHST-10:30LHDT-11,M10.1.0,M4.1.0",
         {-37800, -11 * HOUR, true, {'M', 10, 1, 0, 2 * HOUR}, {'M', 4, 1, 0, 2 * HOUR}}},
        {"UTC0CEST-2,M3.5.0/1,M10.5.0/3", {0, -2 * HOUR, true, {'M', 3, 5, 0, HOUR}, {'M', 10, 5, 0, 3 * HOUR}}},
        {"EET-2EEST,M3.5.6/1,M10.3.6/144",
         {-2 * HOUR, -3 * HOUR, true, {'M', 3, 5, 6, HOUR}, {'M', 10, 3, 6, 144 * HOUR}}},
        {"WGT3WGST,M3.5.0/-2,M10.5.0/-1",
         {3 * HOUR, 2 * HOUR, true, {'M', 3, 5, 0, -2 * HOUR}, {'M', 10, 5, 0, -HOUR}}},
        {"CHAST-12:45CHADT,M9.5.0/2:45,M4.1.0/3:45",
         {-45900, -49500, true, {'M', 9, 5, 0, 9900}, {'M', 4, 1, 0, 13500}}},
        {"IRST-3:30IRDT,J80/0,J264/0", {-12600, -16200, true, {'J', 0, 0, 80, 0}, {'J', 0, 0, 264, 0}}},
        {"<+0330>-3:30:15<+0430>,59/+1:02:03,365/-167",
         {-12615, -16215, true, {'D', 0, 0, 59, 3723}, {'D', 0, 0, 365, -167 * HOUR}}},
    };
    for (const reading &r : readings) {
        SCOPED_TRACE(r.text);
        tz_rules got{};
        ASSERT_TRUE(tz_parse(r.text, &got));
        EXPECT_EQ(got.standard, r.rules.standard);
        EXPECT_EQ(got.summer, r.rules.summer);
        EXPECT_EQ(got.has_summer, r.rules.has_summer);
        if (r.rules.has_summer) {
            EXPECT_TRUE(got.start == r.rules.start);
            EXPECT_TRUE(got.end == r.rules.end);
        }
    }
}

// A row's string may be a bare name, which the C libraries read as UTC: the Default row's "UTC".
TEST(Rules, ReadsARowsBareNameAsUtc)
{
    tz_rules got{123, 456, true, {}, {}};
    ASSERT_TRUE(tz_parse_row("UTC", &got));
    EXPECT_EQ(got.standard, 0);
    EXPECT_EQ(got.summer, 0);
    EXPECT_FALSE(got.has_summer);
    ASSERT_TRUE(tz_parse_row("CST-8", &got));
    EXPECT_EQ(got.standard, -8 * HOUR);
    EXPECT_FALSE(tz_parse_row("UTC-", &got));
}

TEST(Rules, RefusesWhatIsNotPosixs)
{
    const char *const refused[] = {
        "",
        "-8",
        "UTC",
        "CET",
        "Japan",
        "<+04>",
        "CS-8",
        "C5T-8",
        "<+4>-4",
        "<+04-4",
        "<+0 4>-4",
        "CST-25",
        "CST-8:60",
        "CST-8:30:60",
        "CST-8 ",
        "CST+-8",
        "CST8:",
        "CST-8CD",
        "CST-8CDT",
        "CST-8CDT-25,M3.2.0,M11.1.0",
        "CST-8CDT,M3.2.0",
        "CST-8CDT,M3.2.0,",
        "CST-8CDT,M3.2.0,M11.1.0,",
        "CST-8CDT,M3.2.0,M11.1.0x",
        "CST-8CDT,M13.2.0,M11.1.0",
        "CST-8CDT,M0.2.0,M11.1.0",
        "CST-8CDT,M3.6.0,M11.1.0",
        "CST-8CDT,M3.0.0,M11.1.0",
        "CST-8CDT,M3.2.7,M11.1.0",
        "CST-8CDT,M3.2,M11.1.0",
        "CST-8CDT,J0,J300",
        "CST-8CDT,J366,J300",
        "CST-8CDT,366,300",
        "CST-8CDT,-1,300",
        "CST-8CDT,M3.2.0/168,M11.1.0",
        "CST-8CDT,M3.2.0/-168,M11.1.0",
        "CST-8CDT,M3.2.0/,M11.1.0",
        "CST-8CDT;M3.2.0,M11.1.0",
    };
    for (const char *text : refused) {
        tz_rules got{123, 456, true, {}, {}};
        EXPECT_FALSE(tz_parse(text, &got)) << "[" << text << "]";
        EXPECT_EQ(got.standard, 123) << "[" << text << "] changed the rules it refused";
    }
}

// Forms that the table lacks, as both C libraries read them: day numbers counting February 29,
// times with seconds, a southern zone by Julian days; summer time all year, as zic writes it; a
// change at the first second of a UTC year; changes that fall in the next or the last year.
const char *const MORE_STRINGS[] = {
    "XST5XDT,59/2,300/2",
    "XST5XDT4,J60/1:30:15,J300/-1",
    "<+0930>-9:30<+1030>,300/3,J100/0:45",
    "EST5EDT,0/0,J365/25",
    "GMT0BST,0/0,J200",
    "AAA-1BBB,M12.5.0/167,M1.1.0/-100",
};

// A string checked, and whether it is one of the table's.
struct checked {
    std::string text;
    bool in_table;
};

// Every distinct string of the table, then MORE_STRINGS.
std::vector<checked> strings_checked()
{
    std::vector<checked> strings;
    std::set<std::string> seen;
    for (const tz_entry &row : TZ) {
        if (seen.insert(tz_text(row.posix_tz)).second)
            strings.push_back({tz_text(row.posix_tz), true});
    }
    for (const char *more : MORE_STRINGS)
        strings.push_back({more, false});
    return strings;
}

const int64_t FROM = 0;            // 1970-01-01 00:00:00 UTC
const int64_t UNTIL = 4133980800;  // 2101-01-01 00:00:00 UTC, past 2038's end of 32 bits

// Whether `t` is the first second of a UTC year.
bool starts_a_year(int64_t t)
{
    const tz_civil c = tz_utc(t);
    return c.month == 1 && c.day == 1 && c.hour == 0 && c.minute == 0 && c.second == 0;
}

// Whether this C library's reading of `t` is to be compared. At the first second of a year, musl
// takes the previous year's changes whenever its estimate of the year falls short (1971, 2028,
// not 2027), so it reads a change that falls there one year late; glibc, and ktzd, read each
// year's first second by that year's changes (Rules.ReadsAYearsFirstSecondByThatYear). No row of
// the table has a change there.
bool comparable(int64_t t)
{
#ifdef __GLIBC__
    (void)t;
    return true;
#else
    return !starts_a_year(t);
#endif
}

// Every change from 1970 to 2100 and one second either side, and instants spread over those
// years at every time of day, as the C library reads the string.
TEST(Rules, GiveTheCLibrarysOffsetAtEveryChangeAndBetween)
{
    for (const auto &[text, in_table] : strings_checked()) {
        SCOPED_TRACE(text);
        tz_rules rules{};
        ASSERT_TRUE(in_table ? tz_parse_row(text.c_str(), &rules) : tz_parse(text.c_str(), &rules));
        const c_library_zone zone(text.c_str());

        std::vector<int64_t> changes;
        int64_t first_wrong = -1;
        for (int64_t at = tz_next_change(rules, FROM); at < UNTIL; at = tz_next_change(rules, at)) {
            changes.push_back(at);
            for (const int64_t t : {at - 1, at, at + 1}) {
                if (comparable(t) && tz_offset_at(rules, t) != c_library_zone::west(t) && first_wrong < 0)
                    first_wrong = t;
            }
            if (comparable(at) && c_library_zone::west(at - 1) == c_library_zone::west(at) && first_wrong < 0)
                first_wrong = at;  // not a change at all for the C library
        }
        EXPECT_EQ(first_wrong, -1) << "first wrong at " << first_wrong << ", ours " << tz_offset_at(rules, first_wrong)
                                   << ", the C library's " << c_library_zone::west(first_wrong);
        if (in_table) {
            EXPECT_EQ(changes.size(), rules.has_summer ? 2u * 131 : 0u) << "two changes a year, 1970 to 2100";
        } else if (rules.has_summer && rules.summer != rules.standard) {
            EXPECT_FALSE(changes.empty()) << "a summer time of its own, and no change found";
        }

        // Six days and an hour and a second apart: every time of day, and every summer time.
        int64_t first_between = -1;
        for (int64_t t = FROM; t < UNTIL && first_between < 0; t += 6 * DAY + HOUR + 1) {
            if (tz_offset_at(rules, t) != c_library_zone::west(t))
                first_between = t;
        }
        // The table's strings change twice a year, counted above. The other forms may change for
        // hours only, or years apart: each change the C library makes, seen between two half
        // hours (a year's first second, where musl's reading is a second late, falls inside one),
        // is one that the next change after the last found.
        int64_t first_missed = -1;
        auto ours = changes.begin();
        for (int64_t t = FROM + HOUR / 2; !in_table && t + HOUR < UNTIL && first_missed < 0; t += HOUR) {
            if (c_library_zone::west(t) == c_library_zone::west(t + HOUR))
                continue;
            while (ours != changes.end() && *ours <= t)
                ++ours;
            if (ours == changes.end() || *ours > t + HOUR)
                first_missed = t;
        }
        EXPECT_EQ(first_between, -1) << "first wrong at " << first_between << ", ours "
                                     << tz_offset_at(rules, first_between) << ", the C library's "
                                     << c_library_zone::west(first_between);
        EXPECT_EQ(first_missed, -1) << "missed the C library's change in the hour after " << first_missed;
    }
}

// The one reading where glibc and musl part: a change at the first second of a UTC year.
TEST(Rules, ReadsAYearsFirstSecondByThatYear)
{
    tz_rules rules{};
    ASSERT_TRUE(tz_parse("GMT0BST,0/0,J200", &rules));  // summer time from January 1, 00:00 UTC
    for (const int64_t year_start : {int64_t{31536000}, int64_t{1798761600}, int64_t{1830297600}}) {
        ASSERT_TRUE(starts_a_year(year_start));
        EXPECT_EQ(tz_offset_at(rules, year_start - 1), 0) << year_start;
        EXPECT_EQ(tz_offset_at(rules, year_start), -HOUR) << year_start;
        EXPECT_EQ(tz_next_change(rules, year_start - 1), year_start);
#ifdef __GLIBC__
        const c_library_zone zone("GMT0BST,0/0,J200");
        EXPECT_EQ(c_library_zone::west(year_start), -HOUR) << "glibc's reading, which ktzd follows";
#endif
    }
}

TEST(Rules, NextChangeIsTheFirstAfterTheInstant)
{
    tz_rules berlin{};
    ASSERT_TRUE(tz_parse("CET-1CEST,M3.5.0,M10.5.0/3", &berlin));
    const int64_t spring = 1806195600;  // 2027-03-28 01:00:00 UTC
    const int64_t autumn = 1824944400;  // 2027-10-31 01:00:00 UTC
    EXPECT_EQ(tz_next_change(berlin, spring - 1), spring);
    EXPECT_EQ(tz_next_change(berlin, spring), autumn);
    EXPECT_EQ(tz_next_change(berlin, autumn - 1), autumn);
    EXPECT_EQ(tz_offset_at(berlin, spring - 1), HOUR * -1);
    EXPECT_EQ(tz_offset_at(berlin, spring), HOUR * -2);

    tz_rules taipei{};
    ASSERT_TRUE(tz_parse("CST-8", &taipei));
    EXPECT_EQ(tz_next_change(taipei, spring), TZ_NEVER);
    // A summer time no different from standard time changes nothing.
    tz_rules same{};
    ASSERT_TRUE(tz_parse("AAA-1BBB-1,M3.5.0,M10.5.0", &same));
    EXPECT_EQ(tz_next_change(same, spring), TZ_NEVER);
}

TEST(Rules, UtcDateIsTheCLibrarys)
{
    for (int64_t t = -DAY; t < UNTIL + 400 * DAY; t += 3 * DAY + 7 * HOUR + 13 * 60 + 17) {
        const auto at = static_cast<time_t>(t);
        struct tm tm {};
        ASSERT_NE(gmtime_r(&at, &tm), nullptr);
        const tz_civil c = tz_utc(t);
        ASSERT_EQ(c.year, tm.tm_year + 1900LL) << t;
        ASSERT_EQ(c.month, tm.tm_mon + 1) << t;
        ASSERT_EQ(c.day, tm.tm_mday) << t;
        ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second, tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) << t;
    }
}

}  // namespace
