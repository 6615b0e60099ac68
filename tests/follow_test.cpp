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

    static captured follow(const char *zone) { return capture([=] { return cmd_follow(zone); }); }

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
    EXPECT_EQ(fake_kernel.dropped_after, 0) << "privileges dropped before the kernel's record is touched";
    EXPECT_EQ(fake_kernel.detached_after, 3) << "the caller goes on only after the first write, seal included";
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

// Written once, and then nothing to follow: no wake-up, no background.
TEST_F(Follow, AZoneWithoutSummerTimeIsWrittenOnceAndEnds)
{
    fake_kernel.record = {0, 0};
    fake_kernel.clock = WINTER_2026;
    const captured c = follow("Asia/Taipei");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "Set Asia/Taipei, CST-8, offset = -8.00\n");
    EXPECT_EQ(c.err, "tz_minuteswest set to -480, no change to follow\n");
    EXPECT_EQ(writes(), (writes_t{{WINTER_2026, 0}, {WINTER_2026, -480}}));
    EXPECT_TRUE(fake_kernel.waits.empty());
    EXPECT_EQ(fake_kernel.detached_after, -1);
}

// The caller's side of the start: it returns 0 once the first write is done, and waits for nothing.
TEST_F(Follow, TheCallerReturnsOnceTheFirstWriteIsDone)
{
    fake_kernel.record = {-60, 0};
    fake_kernel.clock = WINTER_2026;
    fake_kernel.detach_result = 4242;
    const captured c = follow("Europe/Berlin");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(writes(), (writes_t{{WINTER_2026, -60}}));
    EXPECT_TRUE(fake_kernel.waits.empty());
}

TEST_F(Follow, RefusesAZoneNotInTheTableAndLeavesTheKernelAlone)
{
    fake_kernel.record = {60, 1};
    const captured c = follow("Europe/berlin");
    EXPECT_EQ(c.status, -1);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "Unknown timezone or country name: Europe/berlin\n");
    EXPECT_TRUE(fake_kernel.calls.empty());
    EXPECT_EQ(fake_kernel.dropped_after, -1);
}

// Whatever fails, ktzd says why with set's messages where set would fail too, and the record is as
// it was found.
TEST_F(Follow, FailuresSayWhyAndLeaveTheRecord)
{
    struct failure {
        const char *what;
        int fail_call;
        bool fail_drop;
        int detach_result;
        const char *err;
    };
    const failure failures[] = {
        {"refused write", 1, false, 0, "Failed to set kernel timezone: Operation not permitted\n"},
        {"refused read", 0, false, 0, "Failed to read kernel timezone: Operation not permitted\n"},
        {"privileges", -1, true, 0, "Failed to drop privileges: Operation not permitted\n"},
        {"no background", -1, false, -1,
         "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n"
         "Failed to start following: Resource temporarily unavailable\n"},
    };
    for (const failure &f : failures) {
        SCOPED_TRACE(f.what);
        fake_kernel = {};
        fake_kernel.record = {300, 1};
        fake_kernel.clock = WINTER_2026;
        fake_kernel.fail_call = f.fail_call;
        fake_kernel.fail_errno = EPERM;
        fake_kernel.fail_drop = f.fail_drop;
        fake_kernel.detach_result = f.detach_result;
        const captured c = follow("Europe/Berlin");
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.out, BERLIN_LINE);
        EXPECT_EQ(c.err, f.err);
        if (f.detach_result == 0) {
            EXPECT_EQ(fake_kernel.record.tz_minuteswest, 300);
            EXPECT_EQ(fake_kernel.detached_after, -1);
        }
    }
}

TEST_F(Follow, OutputThatCannotBeWrittenLeavesTheKernelAlone)
{
    fake_kernel.record = {300, 1};
    const captured c = capture([] { return cmd_follow("Europe/Berlin"); }, "/dev/full");
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Failed to write output: No space left on device\n");
    EXPECT_TRUE(fake_kernel.calls.empty());
    EXPECT_EQ(fake_kernel.dropped_after, -1);
}

}  // namespace
