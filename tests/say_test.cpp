// The programs' own formatting, against the C library's printf: every conversion their messages
// use, and every offset the record can hold as "%.2f" hours.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "say.h"

namespace {

// What was written to F, which it closes.
std::string written(FILE *f)
{
    const long size = ftell(f);
    std::string text(static_cast<size_t>(size), '\0');
    rewind(f);
    EXPECT_EQ(fread(&text[0], 1, text.size(), f), text.size());
    fclose(f);
    return text;
}

// printf's "%.2f" of HOURS.
std::string two_places(double hours)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f", hours);
    return text;
}

// The format stays a literal in both calls, for the compilers to check it against its arguments.
#define EXPECT_AS_PRINTF(...)                                                                                          \
    do {                                                                                                               \
        FILE *f = tmpfile();                                                                                           \
        say(f, __VA_ARGS__);                                                                                           \
        char printed[256];                                                                                             \
        snprintf(printed, sizeof printed, __VA_ARGS__);                                                                \
        EXPECT_EQ(written(f), std::string(printed));                                                                   \
    } while (0)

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

// To an unbuffered stream, as stderr is, a message goes in one write, which no other writer's
// line can tear: each write on a packet socket is one packet, each read one.
TEST(Say, WritesAMessageToAnUnbufferedStreamInOneWrite)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    FILE *f = fdopen(ends[0], "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    say(f, "tz_minuteswest set to %d, next change at %04lld-%02d %s\n", -120, 2027LL, 10, "UTC");
    char packet[256];
    const ssize_t n = read(ends[1], packet, sizeof packet);
    EXPECT_EQ(std::string(packet, n > 0 ? static_cast<size_t>(n) : 0),
              "tz_minuteswest set to -120, next change at 2027-10 UTC\n");
    fclose(f);
    close(ends[1]);
}

// Every offset of whole seconds the record can hold: printf's hours, the ties included, where the
// offset in hundredths of an hour ends in exactly a half, which printf rounds by the double
// nearest to it, up or down ("ABC-0:00:54", 0.015 hours, prints -0.01), or to an even digit where
// that double is the half itself (0:07:30, 0.125 hours, prints 0.12).
TEST(Say, WritesHoursAsPercentPointTwoF)
{
    for (int32_t west = -(15 * 3600 + 59); west <= 15 * 3600 + 59; ++west) {
        char text[16];
        hours_text(west, text);
        ASSERT_EQ(text, two_places(west / 3600.0)) << west;
    }
}

}  // namespace
