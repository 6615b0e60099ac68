// The programs' own formatting, against the C library's printf: every conversion their messages
// use, and every offset the record can hold as "%.2f" hours.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "say.h"

namespace {

// What say writes for `format` and its arguments.
template <typename... T>
std::string said(const char *format, T... args)
{
    FILE *f = tmpfile();
    say(f, format, args...);
    const long size = ftell(f);
    std::string text(static_cast<size_t>(size), '\0');
    rewind(f);
    EXPECT_EQ(fread(&text[0], 1, text.size(), f), text.size());
    fclose(f);
    return text;
}

template <typename... T>
std::string printed(const char *format, T... args)
{
    char text[256];
    snprintf(text, sizeof text, format, args...);
    return text;
}

#define EXPECT_AS_PRINTF(...) EXPECT_EQ(said(__VA_ARGS__), printed(__VA_ARGS__))

TEST(Say, WritesWhatPrintfWrites)
{
    EXPECT_AS_PRINTF("plain text, 100%% of it\n");
    EXPECT_AS_PRINTF("Failed to read kernel timezone: %s\n", "Operation not permitted");
    EXPECT_AS_PRINTF("Set %s, %.*s, offset = %s\n", "/etc/localtime", 7, "<+01>-1\nrest", "-1.00");
    EXPECT_AS_PRINTF("%.*s|", 20, "shorter than its most");
    for (const int n : {0, 7, -60, 360, -900, 2147483647, -2147483647 - 1})
        EXPECT_AS_PRINTF("tz_minuteswest set to %d, %02d", n, n);
    for (const long long year : {1LL, 2027LL, 12345LL, -1LL, 9223372036854775807LL})
        EXPECT_AS_PRINTF("%04lld-%02d-%02d %02d:%02d:%02d UTC", year, 3, 28, 1, 0, 9);
}

// Every offset of whole seconds the record can hold: printf's hours, but where the offset in
// hundredths of an hour ends in exactly a half, which printf rounds by the binary fraction
// nearest to it, either way; say rounds up, away from zero.
TEST(Say, WritesHoursAsPercentPointTwoF)
{
    for (int32_t west = -(15 * 3600 + 59); west <= 15 * 3600 + 59; ++west) {
        char text[16];
        hours_text(west, text);
        const std::string expected = printed("%.2f", west / 3600.0);
        if (west % 36 == 18 || west % 36 == -18) {
            const std::string up = printed("%.2f", (west + (west < 0 ? -1 : 1)) / 3600.0);
            EXPECT_EQ(text, up) << west;
            continue;
        }
        ASSERT_EQ(text, expected) << west;
    }
}

}  // namespace
