// The zone search: which row a text selects, what it prints, and which texts select nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "capture.h"
#include "zones/zones.h"

namespace {

// One search and its expected outcome. The offset counts hours west of Greenwich, the sign POSIX
// TZ strings use: "AST4" gives 4 and "CST-8" gives -8.
struct hit {
    const char *text;
    const char *line;  // what the search prints
    // Minutes become a fraction: 12:45 is 12.75. Halves and quarters are exact in a float, so the
    // test can compare for equality.
    float offset;
};

// Holds names and POSIX strings alike. Where rows share a string, the expected line depends on
// table order: "CST-8" prints Asia/Macau, while the name "Asia/Taipei" prints its own row with
// that same string.
const hit HITS[] = {
    {"Default", "Set Default, UTC, offset = 0.00\n", 0},
    {"UTC", "Set Default, UTC, offset = 0.00\n", 0},
    {"GMT0", "Set Africa/Abidjan, GMT0, offset = 0.00\n", 0},
    {"AST4", "Set America/Anguilla, AST4, offset = 4.00\n", 4},
    {"EST5EDT,M3.2.0,M11.1.0", "Set America/Detroit, EST5EDT,M3.2.0,M11.1.0, offset = 5.00\n", 5},
    {"CET-1CEST,M3.5.0,M10.5.0/3", "Set Africa/Ceuta, CET-1CEST,M3.5.0,M10.5.0/3, offset = -1.00\n", -1},
    {"CET-1", "Set Africa/Algiers, CET-1, offset = -1.00\n", -1},
    {"CST-8", "Set Asia/Macau, CST-8, offset = -8.00\n", -8},
    {"Asia/Taipei", "Set Asia/Taipei, CST-8, offset = -8.00\n", -8},
    {"EAT-3", "Set Africa/Addis Ababa, EAT-3, offset = -3.00\n", -3},
    {"WAT-1", "Set Africa/Bangui, WAT-1, offset = -1.00\n", -1},
    {"MSK-3", "Set Europe/Minsk, MSK-3, offset = -3.00\n", -3},
    {"AEST-10AEDT,M10.1.0,M4.1.0/3", "Set Australia/Currie, AEST-10AEDT,M10.1.0,M4.1.0/3, offset = -10.00\n", -10},
    {"America/New York", "Set America/New York, EST5EDT,M3.2.0,M11.1.0, offset = 5.00\n", 5},
    {"America/Argentina/Buenos Aires", "Set America/Argentina/Buenos Aires, ART3, offset = 3.00\n", 3},
    {"<+04>-4", "Set Europe/Astrakhan, <+04>-4, offset = -4.00\n", -4},
    {"<+07>-7", "Set Asia/Barnaul, <+07>-7, offset = -7.00\n", -7},
    {"CHAST-12:45CHADT,M9.5.0/2:45,M4.1.0/3:45",
     "Set Pacific/Chatham, CHAST-12:45CHADT,M9.5.0/2:45,M4.1.0/3:45, offset = -12.75\n", -12.75f},
    {"Asia/Kolkata", "Set Asia/Kolkata, IST-5:30, offset = -5.50\n", -5.5f},
    {"VET4:30", "Set America/Caracas, VET4:30, offset = 4.50\n", 4.5f},
    {"Pacific/Wallis", "Set Pacific/Wallis, WFT-12, offset = -12.00\n", -12},
};

TEST(LookupZone, SelectsTheFirstMatchingRowAndPrintsIt)
{
    for (const hit &h : HITS) {
        // No row of HITS expects 99, so a search that reports success without storing an offset
        // fails below.
        float offset = 99;
        bool found = false;
        // The verdict leaves through `found`, captured by reference; the lambda's own 0 is not
        // examined.
        const captured c = capture([&] {
            found = lookup_zone(h.text, &offset);
            return 0;
        });
        EXPECT_TRUE(found) << h.text;
        // The whole output is compared, so a second matching row printed after the first would
        // fail too.
        EXPECT_EQ(c.out, h.line) << h.text;
        EXPECT_EQ(offset, h.offset) << h.text;
        EXPECT_EQ(c.err, "") << h.text;
    }
}

TEST(LookupZone, MatchesOnlyWholeExactTexts)
{
    // "CET-1CEST" lies between two strings that HITS finds, "CET-1" and the one with its rules, so
    // a match on a prefix in either direction would show here.
    const char *const misses[] = {
        "",                  // empty
        "America/New_York",  // underscore for the blank
        "asia/taipei",       // other case
        "ASIA/TAIPEI",
        "cst-8",
        "Asia/Taipe",  // prefix of a name
        "Asia",
        "CST",  // prefix of a string
        "CET-1CEST",
        "Asia/Taipei ",  // trailing and leading blanks
        " Asia/Taipei",
        "CST-8 ",
        "+04-4",  // numeric abbreviation without its brackets
        "<+04>",
        "Asia/Taipei/",
        "Asia//Taipei",
    };
    for (const char *text : misses) {
        float offset = 99;
        // Starts as the opposite of what is expected, so the false must come from the search.
        bool found = true;
        const captured c = capture([&] {
            found = lookup_zone(text, &offset);
            return 0;
        });
        EXPECT_FALSE(found) << '"' << text << '"';
        EXPECT_EQ(c.out, "") << '"' << text << '"';
        // A miss must leave the caller's value alone.
        EXPECT_EQ(offset, 99) << "offset changed for \"" << text << '"';
    }
}

// Every row is reachable by its name, and every POSIX TZ string selects the first row carrying it.
TEST(LookupZone, ReachesEveryRow)
{
    for (std::size_t i = 0; i < TZ_COUNT; ++i) {
        const tz_entry &row = TZ[i];
        // Both pointers stay in use across the later tz_text calls, so this relies on a call
        // leaving earlier results intact.
        const char *country = tz_text(row.country);
        const char *posix_tz = tz_text(row.posix_tz);
        std::size_t first = 0;
        // Needs no bound: it stops at row i at the latest, whose string equals itself.
        while (std::strcmp(tz_text(TZ[first].posix_tz), posix_tz) != 0)
            ++first;

        // A line too long for the buffer would be cut, and the comparison below would fail.
        char line[128];
        std::snprintf(line, sizeof line, "Set %s, %s, offset = %.2f\n", country, posix_tz,
                      static_cast<double>(row.offset));
        char first_line[128];
        std::snprintf(first_line, sizeof first_line, "Set %s, %s, offset = %.2f\n", tz_text(TZ[first].country),
                      posix_tz, static_cast<double>(row.offset));

        float offset = 99;
        EXPECT_EQ(capture([&] { return lookup_zone(country, &offset) ? 1 : 0; }).out, line) << i;
        // Must come before the next search, which overwrites `offset`.
        EXPECT_EQ(offset, row.offset) << i;
        EXPECT_EQ(capture([&] { return lookup_zone(posix_tz, &offset) ? 1 : 0; }).out, first_line) << i;
    }
}

// The test above takes its expectations from TZ itself, so a row lost from either end would go
// unnoticed there; these fixed texts catch it.
TEST(ZoneTable, StartsAndEndsWithTheListedRows)
{
    EXPECT_STREQ(tz_text(TZ[0].country), "Default");
    EXPECT_STREQ(tz_text(TZ[1].country), "Africa/Abidjan");
    EXPECT_STREQ(tz_text(TZ[1].posix_tz), "GMT0");
    EXPECT_STREQ(tz_text(TZ[TZ_COUNT - 1].country), "Pacific/Wallis");
    EXPECT_STREQ(tz_text(TZ[TZ_COUNT - 1].posix_tz), "WFT-12");
    EXPECT_EQ(TZ[TZ_COUNT - 1].offset, -12);
}

}  // namespace
