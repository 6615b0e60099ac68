// ktzd's command against the fake kernel and its scripted clock: what it writes, when, what it
// waits for, what it says, and how it ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "capture.h"
#include "fake_kernel.h"
#include "follow.h"

namespace {

constexpr int64_t BERLIN_SPRING_2027 = 1806195600;  // 2027-03-28 01:00:00 UTC
constexpr int64_t BERLIN_AUTUMN_2027 = 1824944400;  // 2027-10-31 01:00:00 UTC
constexpr int64_t BERLIN_SPRING_2028 = 1837645200;  // 2028-03-26 01:00:00 UTC
constexpr int64_t WINTER_2026 = 1797854400;         // 2026-12-21 12:00:00 UTC
constexpr int64_t SUMMER_2027 = 1814356800;         // 2027-06-30 12:00:00 UTC

const char BERLIN_LINE[] = "Set Europe/Berlin, CET-1CEST,M3.5.0,M10.5.0/3, offset = -1.00\n";

class Follow : public ::testing::Test {
protected:
    void SetUp() override { fake_kernel = {}; }

    static captured follow(const char *zone, follow_options options = {false, -1})
    {
        return capture([=] { return cmd_follow(zone, options); });
    }

    // Every write of the record, seals included, as {clock, minutes}.
    static std::vector<std::pair<int64_t, int>> writes()
    {
        std::vector<std::pair<int64_t, int>> w;
        for (const fake_call &c : fake_kernel.calls) {
            if (c.write)
                w.emplace_back(c.at, c.tz.tz_minuteswest);
        }
        return w;
    }
};

using writes_t = std::vector<std::pair<int64_t, int>>;

// From winter, the offset in force now, then each change at its instant, each waited for with one
// wake-up; a signal ends it with 0 and nothing more is written.
TEST_F(Follow, WritesNowThenAtEachChangeAndEndsOnASignal)
{
    fake_kernel.record = {0, 3};
    fake_kernel.clock = WINTER_2026;
    fake_kernel.events = {{BERLIN_SPRING_2028 - 10, true, 0}};
    const captured c = follow("Europe/Berlin");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, BERLIN_LINE);
    EXPECT_EQ(c.err,
              "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n"
              "tz_minuteswest set to -120, next change at 2027-10-31 01:00:00 UTC\n"
              "tz_minuteswest set to -60, next change at 2028-03-26 01:00:00 UTC\n");
    EXPECT_EQ(writes(), (writes_t{{WINTER_2026, 0}, {WINTER_2026, -60}, {BERLIN_SPRING_2027, -120},
                                  {BERLIN_AUTUMN_2027, -60}}))
        << "the record read {0, 3} written back first, then each change at its instant";
    EXPECT_EQ(fake_kernel.waits, (std::vector<int64_t>{BERLIN_SPRING_2027, BERLIN_AUTUMN_2027, BERLIN_SPRING_2028}))
        << "one wake-up per change, none between";
    EXPECT_EQ(fake_kernel.record.tz_dsttime, 3) << "tz_dsttime as read";
    EXPECT_EQ(fake_kernel.dropped.calls, 0) << "privileges dropped before the kernel's record is touched";
    EXPECT_EQ(fake_kernel.detached.calls, 0) << "in the background before the record is touched";
    EXPECT_EQ(fake_kernel.opened.calls, 0) << "and ready to wait before it is touched";
    EXPECT_EQ(fake_kernel.waiter_ready, FAKE_DETACHED_READY) << "keeping what its caller awaits readiness on";
    EXPECT_EQ(fake_kernel.told, std::vector<int>{FAKE_DETACHED_READY});
    EXPECT_EQ(fake_kernel.first_told.calls, 3) << "ready once the first write is done, seal included";
    EXPECT_EQ(fake_kernel.first_told.waits, 1) << "and the wake-up armed";
}

// A step of the clock is followed at once, whichever way it goes; a step within the same offset
// writes nothing, and the wake-up is then for the change after the new time.
TEST_F(Follow, AStepOfTheClockIsFollowedAtOnce)
{
    fake_kernel.record = {-60, 0};
    fake_kernel.clock = WINTER_2026;
    const int64_t later_winter = WINTER_2026 + 30 * 86400;
    fake_kernel.events = {
        {WINTER_2026 + 100, false, SUMMER_2027},  // forward into summer time
        {SUMMER_2027 + 100, false, WINTER_2026},  // back into winter
        {WINTER_2026 + 200, false, later_winter}, // within winter
        {later_winter + 5, true, 0},
    };
    const captured c = follow("Europe/Berlin");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(writes(), (writes_t{{WINTER_2026, -60}, {SUMMER_2027, -120}, {WINTER_2026, -60}}));
    EXPECT_EQ(fake_kernel.waits, (std::vector<int64_t>{BERLIN_SPRING_2027, BERLIN_AUTUMN_2027, BERLIN_SPRING_2027,
                                                       BERLIN_SPRING_2027}));
}

TEST_F(Follow, ASouthernZoneSpansTheNewYear)
{
    fake_kernel.record = {-600, 0};
    fake_kernel.clock = WINTER_2026;  // summer in Sydney
    const int64_t autumn = 1806768000;  // 2027-04-03 16:00:00 UTC, 03:00 local summer time
    const int64_t spring = 1822492800;  // 2027-10-02 16:00:00 UTC, 02:00 local standard time
    fake_kernel.events = {{spring + 1, true, 0}};
    const captured c = follow("Australia/Sydney");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(writes(), (writes_t{{WINTER_2026, -660}, {autumn, -600}, {spring, -660}}));
}

// Written once, and then nothing to follow: no wake-up, no background; readiness told once written.
TEST_F(Follow, AZoneWithoutSummerTimeIsWrittenOnceAndEnds)
{
    fake_kernel.record = {0, 0};
    fake_kernel.clock = WINTER_2026;
    const captured c = follow("Asia/Taipei", {false, 7});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "Set Asia/Taipei, CST-8, offset = -8.00\n");
    EXPECT_EQ(c.err, "tz_minuteswest set to -480, no change to follow\n");
    EXPECT_EQ(writes(), (writes_t{{WINTER_2026, 0}, {WINTER_2026, -480}}));
    EXPECT_TRUE(fake_kernel.waits.empty());
    EXPECT_EQ(fake_kernel.detached.calls, -1);
    EXPECT_EQ(fake_kernel.told, std::vector<int>{7});
    EXPECT_EQ(fake_kernel.first_told.calls, 3);
}

// The caller's side of the start: its follower's readiness is its own, told on as given, and it
// touches no record; a follower that ended before it was ready gives its status, having said why.
TEST_F(Follow, TheCallerReturnsWhatItsFollowerSays)
{
    for (const int status : {0, 1}) {
        SCOPED_TRACE(status);
        fake_kernel = {};
        fake_kernel.record = {-60, 0};
        fake_kernel.clock = WINTER_2026;
        fake_kernel.as_caller = true;
        fake_kernel.caller_status = status;
        const captured c = follow("Europe/Berlin", {false, 5});
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.err, "");
        EXPECT_TRUE(fake_kernel.calls.empty());
        EXPECT_EQ(fake_kernel.opened.calls, -1);
        EXPECT_EQ(fake_kernel.told, status == 0 ? std::vector<int>{5} : std::vector<int>{});
    }
}

// In the foreground: no background, the descriptor given kept for readiness and told once the
// offset is written and the wake-up armed; a zone that never changes is written once and then
// waits, for a step or a signal, so that a supervisor never starts it again.
TEST_F(Follow, InTheForegroundItStaysAndTellsReadinessOnceWritten)
{
    struct zone_case {
        const char *zone;
        std::vector<int64_t> waits;
    };
    const zone_case zones[] = {{"Europe/Berlin", {BERLIN_SPRING_2027}}, {"Asia/Taipei", {INT64_MAX}}};
    for (const zone_case &z : zones) {
        SCOPED_TRACE(z.zone);
        fake_kernel = {};
        fake_kernel.record = {300, 0};
        fake_kernel.clock = WINTER_2026;
        fake_kernel.events = {{WINTER_2026 + 10, true, 0}};
        const captured c = follow(z.zone, {true, 3});
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(fake_kernel.detached.calls, -1);
        EXPECT_EQ(fake_kernel.waiter_ready, 3);
        EXPECT_EQ(fake_kernel.opened.calls, 0);
        EXPECT_EQ(fake_kernel.waits, z.waits);
        EXPECT_EQ(fake_kernel.told, std::vector<int>{3});
        EXPECT_EQ(fake_kernel.first_told.calls, 2) << "after the record is read and written";
        EXPECT_EQ(fake_kernel.first_told.waits, 1);
        EXPECT_EQ(writes().size(), 1u);
    }
}

// Whatever else writes the record (a manual ktz set, OpenWrt's hwclock --systz, timedatectl) is
// mended at the next wake-up, a step or a change; a right record is not written again.
TEST_F(Follow, AnotherWriterIsMendedAtTheNextWakeUp)
{
    fake_kernel.record = {-60, 0};
    fake_kernel.clock = WINTER_2026;
    const int64_t later_winter = WINTER_2026 + 30 * 86400;
    fake_kernel.events = {
        {WINTER_2026 + 100, false, later_winter, -480},      // a step within winter, the record changed
        {later_winter + 100, false, later_winter + 200, 0},  // a step within winter, the record left
        {BERLIN_SPRING_2027 + 5, true, 0},
    };
    const captured c = follow("Europe/Berlin", {true, -1});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(writes(), (writes_t{{WINTER_2026, -60}, {later_winter, -60}, {BERLIN_SPRING_2027, -120}}));
    EXPECT_EQ(c.err,
              "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n"
              "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n"
              "tz_minuteswest set to -120, next change at 2027-10-31 01:00:00 UTC\n");
}

// Beside the table's texts, ktzd takes a country name as tzdata spells it, and any POSIX TZ
// string, named twice in its line; nothing else, not even a string that is almost POSIX.
TEST_F(Follow, FindsTzdataNamesAndAnyPosixString)
{
    struct found {
        const char *zone;
        const char *out;
        int minutes;  // 0: refused
    };
    const std::string hundred = std::string(100, 'A') + "-1" + std::string(100, 'B') + ",M3.5.0,M10.5.0/3";
    const std::string hundred_line = "Set " + hundred + ", " + hundred + ", offset = -1.00\n";
    const found cases[] = {
        {hundred.c_str(), hundred_line.c_str(), -60},
        {"America/New_York", "Set America/New York, EST5EDT,M3.2.0,M11.1.0, offset = 5.00\n", 300},
        {"America/Argentina/Buenos_Aires", "Set America/Argentina/Buenos Aires, ART3, offset = 3.00\n", 180},
        {"ABC-3:17", "Set ABC-3:17, ABC-3:17, offset = -3.28\n", -197},
        {"<+0545>-5:45", "Set <+0545>-5:45, <+0545>-5:45, offset = -5.75\n", -345},
        {"America/New_york", "", 0},
        {"America/New__York", "", 0},
        {"Nowhere/Zone", "", 0},
        {"CET-1CEST,M13.5.0,M10.5.0/3", "", 0},
        // Absurd but well-formed: what the record can hold is followed, the rest refused.
        {"ABC-25", "", 0},
        {"ABC-15:00:59", "Set ABC-15:00:59, ABC-15:00:59, offset = -15.02\n", -900},
        {"ABC-15:01", "", 0},
        {"ABC-14DEF-15:01,M3.5.0/167,M10.5.0/-167", "", 0},
        {"ABC-14DEF,M3.5.0/167,M10.5.0/-167", "Set ABC-14DEF,M3.5.0/167,M10.5.0/-167, ABC-14DEF,M3.5.0/167,"
                                              "M10.5.0/-167, offset = -14.00\n", -840},
    };
    for (const found &f : cases) {
        SCOPED_TRACE(f.zone);
        fake_kernel = {};
        fake_kernel.record = {1, 0};
        fake_kernel.clock = WINTER_2026;
        fake_kernel.events = {{WINTER_2026 + 1, true, 0}};
        const captured c = follow(f.zone, {true, -1});
        EXPECT_EQ(c.out, f.out);
        if (f.minutes == 0) {
            EXPECT_EQ(c.status, -1);
            EXPECT_EQ(c.err, std::string("Unknown timezone or country name: ") + f.zone + "\n");
            EXPECT_TRUE(fake_kernel.calls.empty());
        } else {
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(fake_kernel.record.tz_minuteswest, f.minutes);
        }
    }
}

TEST_F(Follow, RefusesAZoneNotInTheTableAndLeavesTheKernelAlone)
{
    fake_kernel.record = {60, 1};
    const captured c = follow("Europe/berlin");
    EXPECT_EQ(c.status, -1);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "Unknown timezone or country name: Europe/berlin\n");
    EXPECT_TRUE(fake_kernel.calls.empty());
    EXPECT_EQ(fake_kernel.dropped.calls, -1);
}

// Whatever fails, ktzd says why, with set's messages where set would fail too. Everything that
// can fail before it is ready leaves the record as it was found; a clock that cannot be read ends
// it, never a spin.
TEST_F(Follow, FailuresSayWhyAndLeaveTheRecord)
{
    struct failure {
        const char *what;
        void (*arrange)();
        bool foreground;
        const char *err;
        int record;  // the minutes left in the record
    };
    const char *const said = "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n";
    const failure failures[] = {
        {"refused write", [] { fake_kernel.fail_call = 1; }, false,
         "Failed to set kernel timezone: Operation not permitted\n", 300},
        {"refused read", [] { fake_kernel.fail_call = 0; }, false,
         "Failed to read kernel timezone: Operation not permitted\n", 300},
        {"privileges", [] { fake_kernel.fail_drop = true; }, false,
         "Failed to drop privileges: Operation not permitted\n", 300},
        {"no clock", [] { fake_kernel.clock_reads_left = 0; }, false, "Failed to read the clock: Invalid argument\n",
         300},
        {"no background", [] { fake_kernel.fail_detach = true; }, false,
         "Failed to start following: Resource temporarily unavailable\n", 300},
        {"no waiter", [] { fake_kernel.fail_waiter = true; }, true,
         "Failed to start following: Too many open files in system\n", 300},
        {"no readiness descriptor", [] { fake_kernel.ready_closed = true; }, true,
         "Failed to notify readiness: Bad file descriptor\n", 300},
        {"readiness refused", [] { fake_kernel.fail_tell = true; }, true,
         "Failed to notify readiness: Broken pipe\n", -60},
        {"no clock at the wake-up",
         [] {
             fake_kernel.clock_reads_left = 1;
             fake_kernel.events = {{WINTER_2026 + 1, false, SUMMER_2027}};
         },
         true, "Failed to read the clock: Invalid argument\n", -60},
    };
    for (const failure &f : failures) {
        SCOPED_TRACE(f.what);
        fake_kernel = {};
        fake_kernel.record = {300, 1};
        fake_kernel.clock = WINTER_2026;
        fake_kernel.fail_errno = EPERM;
        f.arrange();
        const captured c = follow("Europe/Berlin", {f.foreground, 4});
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.out, BERLIN_LINE);
        EXPECT_EQ(c.err, (f.record == 300 ? std::string() : said) + f.err);
        EXPECT_EQ(fake_kernel.record.tz_minuteswest, f.record);
        EXPECT_LE(fake_kernel.waits.size(), 1u) << "no spin";
    }
}

TEST_F(Follow, OutputThatCannotBeWrittenLeavesTheKernelAlone)
{
    fake_kernel.record = {300, 1};
    const captured c = capture([] { return cmd_follow("Europe/Berlin", {true, 3}); }, "/dev/full");
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Failed to write output: No space left on device\n");
    EXPECT_TRUE(fake_kernel.calls.empty());
    EXPECT_EQ(fake_kernel.dropped.calls, -1);
    EXPECT_TRUE(fake_kernel.told.empty());
}

}  // namespace
