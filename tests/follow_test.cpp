// ktzd's loop against the fake kernel and its scripted clock: what it writes, when, what it waits
// for, what it says, and how it starts and ends.
#include "follow_fixture.h"

namespace {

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
    EXPECT_EQ(c.err, "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n"
                     "tz_minuteswest set to -120, next change at 2027-10-31 01:00:00 UTC\n"
                     "tz_minuteswest set to -60, next change at 2028-03-26 01:00:00 UTC\n");
    EXPECT_EQ(writes(),
              (writes_t{{WINTER_2026, 0}, {WINTER_2026, -60}, {BERLIN_SPRING_2027, -120}, {BERLIN_AUTUMN_2027, -60}}))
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
        {WINTER_2026 + 100, false, SUMMER_2027},   // forward into summer time
        {SUMMER_2027 + 100, false, WINTER_2026},   // back into winter
        {WINTER_2026 + 200, false, later_winter},  // within winter
        {later_winter + 5, true, 0},
    };
    const captured c = follow("Europe/Berlin");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(writes(), (writes_t{{WINTER_2026, -60}, {SUMMER_2027, -120}, {WINTER_2026, -60}}));
    EXPECT_EQ(fake_kernel.waits,
              (std::vector<int64_t>{BERLIN_SPRING_2027, BERLIN_AUTUMN_2027, BERLIN_SPRING_2027, BERLIN_SPRING_2027}));
}

TEST_F(Follow, ASouthernZoneSpansTheNewYear)
{
    fake_kernel.record = {-600, 0};
    fake_kernel.clock = WINTER_2026;    // summer in Sydney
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
    const captured c = follow("Asia/Taipei", options(false, 7));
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
// touches no record; a follower that ended before it was ready gives its status, having said why,
// or is said to have been killed; a readiness the caller cannot tell ends the follower.
TEST_F(Follow, TheCallerReturnsWhatItsFollowerSays)
{
    struct outcome {
        int status, signal;
        bool tell_fails;
        const char *err;
        int returned;
    };
    const outcome outcomes[] = {
        {0, 0, false, "", 0},
        {1, 0, false, "", 1},
        {1, 9, false, "Failed to start following: the follower was ended by signal 9\n", 1},
        {0, 0, true, "Failed to notify readiness: Broken pipe\n", 1},
    };
    for (const outcome &o : outcomes) {
        SCOPED_TRACE(o.err);
        fake_kernel = {};
        fake_kernel.record = {-60, 0};
        fake_kernel.clock = WINTER_2026;
        fake_kernel.as_caller = true;
        fake_kernel.caller_status = o.status;
        fake_kernel.caller_signal = o.signal;
        fake_kernel.fail_tell = o.tell_fails;
        const captured c = follow("Europe/Berlin", options(false, 5));
        EXPECT_EQ(c.status, o.returned);
        EXPECT_EQ(c.err, o.err);
        EXPECT_TRUE(fake_kernel.calls.empty());
        EXPECT_EQ(fake_kernel.opened.calls, -1);
        EXPECT_EQ(fake_kernel.told, o.status == 0 ? std::vector<int>{5} : std::vector<int>{});
        EXPECT_EQ(fake_kernel.ended, o.tell_fails ? FAKE_FOLLOWER : 0) << "no follower left behind";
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
        const captured c = follow(z.zone, options(true, 3));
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
    const captured c = follow("Europe/Berlin", options(true, -1));
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(writes(), (writes_t{{WINTER_2026, -60}, {later_winter, -60}, {BERLIN_SPRING_2027, -120}}));
    EXPECT_EQ(c.err, "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n"
                     "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n"
                     "tz_minuteswest set to -120, next change at 2027-10-31 01:00:00 UTC\n");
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
        {"readiness refused", [] { fake_kernel.fail_tell = true; }, true, "Failed to notify readiness: Broken pipe\n",
         -60},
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
        const captured c = follow("Europe/Berlin", options(f.foreground, 4));
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.out, std::string(f.what) == "no clock" ? "" : BERLIN_LINE) << "the clock is read first";
        EXPECT_EQ(c.err, (f.record == 300 ? std::string() : said) + f.err);
        EXPECT_EQ(fake_kernel.record.tz_minuteswest, f.record);
        EXPECT_LE(fake_kernel.waits.size(), 1u) << "no spin";
    }
}

// In the background, once the follower is ready, its caller gone, what it says goes to syslog:
// what it wrote as information, the rest as failures. Until then, and in the foreground, and
// where standard error is the journal's (systemd's), standard error.
TEST_F(Follow, InTheBackgroundOnceReadyItSaysToSyslog)
{
    struct where {
        bool foreground, journal, logs;
    };
    for (const where &w : {where{false, false, true}, where{true, false, false}, where{false, true, false}}) {
        SCOPED_TRACE(std::string(w.foreground ? "-f" : "background") + (w.journal ? ", journal" : ""));
        fake_kernel = {};
        fake_kernel.journal = w.journal;
        fake_kernel.record = {-60, 0};
        fake_kernel.clock = WINTER_2026;
        fake_kernel.spawn_errno = ENOENT;
        fake_kernel.events = {{WINTER_2026 + 5, false, SUMMER_2027}, {SUMMER_2027 + 5, true, 0}};
        const captured c = capture([&] { return cmd_follow("Europe/Berlin", options(w.foreground, -1, "/nowhere")); });
        EXPECT_EQ(c.status, 0);
        const std::string started = "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n"
                                    "Failed to run /nowhere: No such file or directory\n";
        const std::string stepped = "tz_minuteswest set to -120, next change at 2027-10-31 01:00:00 UTC\n"
                                    "Failed to run /nowhere: No such file or directory\n";
        EXPECT_EQ(c.err, w.logs ? started : started + stepped);
        const std::vector<std::string> logged = {"6 tz_minuteswest set to -120, next change at 2027-10-31 01:00:00 UTC",
                                                 "3 Failed to run /nowhere: No such file or directory"};
        EXPECT_EQ(fake_kernel.logged, w.logs ? logged : std::vector<std::string>());
    }
}

// Where a FAT file system is mounted, ktzd starts writing back what it holds dirty two seconds
// before each change, so that its inodes are stored at the old offset, and still writes the change
// at its instant; with none, the wake-ups are the changes' alone (the tests above).
TEST_F(Follow, WritesBackFatBeforeEachChange)
{
    fake_kernel.fat_mounted = true;
    fake_kernel.record = {-60, 0};
    fake_kernel.clock = WINTER_2026;
    fake_kernel.events = {{BERLIN_AUTUMN_2027 + 10, true, 0}};
    const captured c = follow("Europe/Berlin", options(true, -1));
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(fake_kernel.fat_flushed, (std::vector<int64_t>{BERLIN_SPRING_2027 - 2, BERLIN_AUTUMN_2027 - 2}));
    EXPECT_EQ(writes(), (writes_t{{WINTER_2026, -60}, {BERLIN_SPRING_2027, -120}, {BERLIN_AUTUMN_2027, -60}}));
    EXPECT_EQ(fake_kernel.waits,
              (std::vector<int64_t>{BERLIN_SPRING_2027 - 2, BERLIN_SPRING_2027, BERLIN_AUTUMN_2027 - 2,
                                    BERLIN_AUTUMN_2027, BERLIN_SPRING_2028 - 2}));
}

// A dry run (-n) finds the zone as ktzd would and says what it would write now and the next change,
// in the same lines, but touches neither the record nor a privilege, nor goes on; an unknown zone
// is 255 as ever.
TEST_F(Follow, ADryRunSaysWhatItWouldWriteAndWritesNothing)
{
    struct dry {
        const char *zone;
        int status;
        const char *out;
        const char *err;
    };
    const dry cases[] = {
        {"Europe/Berlin", 0, BERLIN_LINE, "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n"},
        {"Asia/Taipei", 0, "Set Asia/Taipei, CST-8, offset = -8.00\n",
         "tz_minuteswest set to -480, no change to follow\n"},
        {"Nowhere/Zone", UNKNOWN_ZONE_STATUS, "", "Unknown timezone or country name: Nowhere/Zone\n"},
    };
    for (const dry &d : cases) {
        SCOPED_TRACE(d.zone);
        fake_kernel = {};
        fake_kernel.record = {300, 1};
        fake_kernel.clock = WINTER_2026;
        follow_options o = options(false, -1);
        o.dry_run = true;
        const captured c = follow(d.zone, o);
        EXPECT_EQ(c.status, d.status);
        EXPECT_EQ(c.out, d.out);
        EXPECT_EQ(c.err, d.err);
        EXPECT_TRUE(fake_kernel.calls.empty()) << "the record neither read nor written";
        EXPECT_EQ(fake_kernel.dropped.calls, -1);
        EXPECT_EQ(fake_kernel.detached.calls, -1);
        EXPECT_EQ(fake_kernel.opened.calls, -1);
    }
}

TEST_F(Follow, OutputThatCannotBeWrittenLeavesTheKernelAlone)
{
    fake_kernel.record = {300, 1};
    const captured c = capture([] { return cmd_follow("Europe/Berlin", options(true, 3)); }, "/dev/full");
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Failed to write output: No space left on device\n");
    EXPECT_TRUE(fake_kernel.calls.empty());
    EXPECT_EQ(fake_kernel.dropped.calls, -1);
    EXPECT_TRUE(fake_kernel.told.empty());
}

}  // namespace
