// ktzd's command against the fake kernel and its scripted clock: what it writes, when, what it
// waits for, what it says, and how it ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "fake_kernel.h"
#include "follow.h"
#include "tzif_writer.h"
#include "zones/zones.h"

namespace {

constexpr int64_t BERLIN_SPRING_2027 = 1806195600;  // 2027-03-28 01:00:00 UTC
constexpr int64_t BERLIN_AUTUMN_2027 = 1824944400;  // 2027-10-31 01:00:00 UTC
constexpr int64_t BERLIN_SPRING_2028 = 1837645200;  // 2028-03-26 01:00:00 UTC
constexpr int64_t WINTER_2026 = 1797854400;         // 2026-12-21 12:00:00 UTC
constexpr int64_t SUMMER_2027 = 1814356800;         // 2027-06-30 12:00:00 UTC

const char BERLIN_LINE[] = "Set Europe/Berlin, CET-1CEST,M3.5.0,M10.5.0/3, offset = -1.00\n";

// ktzd's options: the mode, the readiness descriptor, -S's PROG and -u's user.
follow_options options(bool foreground, int ready, const char *hook = nullptr, const char *user = nullptr)
{
    return {foreground, ready, hook, user, false};
}

class Follow : public ::testing::Test {
protected:
    void SetUp() override { fake_kernel = {}; }

    static captured follow(const char *zone, follow_options o = options(false, -1))
    {
        return capture([=] { return cmd_follow(zone, o); });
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
        {"ABC-14DEF,M3.5.0/167,M10.5.0/-167",
         "Set ABC-14DEF,M3.5.0/167,M10.5.0/-167, ABC-14DEF,M3.5.0/167,"
         "M10.5.0/-167, offset = -14.00\n",
         -840},
    };
    for (const found &f : cases) {
        SCOPED_TRACE(f.zone);
        fake_kernel = {};
        fake_kernel.record = {1, 0};
        fake_kernel.clock = WINTER_2026;
        fake_kernel.events = {{WINTER_2026 + 1, true, 0}};
        const captured c = follow(f.zone, options(true, -1));
        EXPECT_EQ(c.out, f.out);
        if (f.minutes == 0) {
            EXPECT_EQ(c.status, UNKNOWN_ZONE_STATUS);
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
    EXPECT_EQ(c.status, UNKNOWN_ZONE_STATUS);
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

std::string fixture(const std::string &zone)
{
    return file_bytes(KTZ_SOURCE_DIR "/tests/zones/" + zone);
}

const std::string BERLIN_FILE = fixture("Europe/Berlin");
const std::string UTC_FILE = fixture("Etc/UTC");

// A zone file wins over the table: a name's under the zoneinfo directory, a path, or for none
// the system's own; its line names the file, its footer and the offset in force, and the file is
// watched.
TEST_F(Follow, FollowsAZoneFileBeforeTheTable)
{
    struct zone_case {
        const char *zone;
        const char *path;
    };
    const zone_case cases[] = {
        {"Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin"},
        {"/tmp/zone", "/tmp/zone"},
        {nullptr, "/etc/localtime"},
        {"", "/etc/localtime"},
    };
    for (const zone_case &z : cases) {
        SCOPED_TRACE(z.path);
        fake_kernel = {};
        fake_kernel.files[z.path] = BERLIN_FILE;
        fake_kernel.clock = SUMMER_2027;
        fake_kernel.events = {{SUMMER_2027 + 1, true, 0}};
        const captured c = follow(z.zone, options(true, -1));
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.out, std::string("Set ") + z.path + ", CET-1CEST,M3.5.0,M10.5.0/3, offset = -2.00\n");
        EXPECT_EQ(c.err, "tz_minuteswest set to -120, next change at 2027-10-31 01:00:00 UTC\n");
        EXPECT_EQ(fake_kernel.watched, std::vector<std::string>{z.path});
    }
    // In the background too, a zone file that never changes leaves a follower, to follow the file.
    fake_kernel = {};
    fake_kernel.files["/etc/localtime"] = UTC_FILE;
    fake_kernel.clock = WINTER_2026;
    fake_kernel.events = {{WINTER_2026 + 1, true, 0}};
    EXPECT_EQ(follow(nullptr).status, 0);
    EXPECT_EQ(fake_kernel.detached.calls, 0);
}

// Where tzdata's rules of today are no longer the table's row's, the row's name follows them, said
// (Mexico has kept no summer time since 2022); a zone tzdata names that the table lacks is found
// too. A POSIX TZ string given is followed as given, even a row's own.
TEST_F(Follow, FollowsTzdatasRulesWhereTheTablesAreStale)
{
    struct zone_case {
        const char *zone;
        const char *out;
        const char *err;
        int minutes;  // in the summer of 2027
    };
    const zone_case cases[] = {
        {"America/Mexico City", "Set America/Mexico City, CST6, offset = 6.00\n",
         "Following tzdata's rules for America/Mexico City, which are no longer the table's: CST6\n", 360},
        {"America/Mexico_City", "Set America/Mexico City, CST6, offset = 6.00\n",
         "Following tzdata's rules for America/Mexico City, which are no longer the table's: CST6\n", 360},
        {"Europe/Kyiv", "Set Europe/Kyiv, EET-2EEST,M3.5.0/3,M10.5.0/4, offset = -2.00\n", "", -180},
        {"CST6CDT,M4.1.0,M10.5.0", "Set America/Bahia Banderas, CST6CDT,M4.1.0,M10.5.0, offset = 6.00\n", "", 300},
    };
    for (const zone_case &z : cases) {
        SCOPED_TRACE(z.zone);
        fake_kernel = {};
        fake_kernel.clock = SUMMER_2027;
        fake_kernel.events = {{SUMMER_2027 + 1, true, 0}};
        const captured c = follow(z.zone, options(true, -1));
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.out, z.out);
        EXPECT_EQ(c.err.substr(0, c.err.find("tz_minuteswest")), z.err);
        EXPECT_EQ(fake_kernel.record.tz_minuteswest, z.minutes);
        EXPECT_TRUE(fake_kernel.watched.empty());
    }
}

// A file that is no zone file, or that cannot be read where a path names it, is no zone, the
// kernel untouched; so is a name with a component "..", which is not even read.
TEST_F(Follow, RefusesWhatIsNoZoneFile)
{
    struct refusal {
        const char *zone;
        const char *path;  // a file there, or none
        std::string bytes;
        const char *err;
    };
    const refusal refusals[] = {
        {"zone.tab", "/usr/share/zoneinfo/zone.tab", "# tzdb timezone descriptions\n",
         "Unknown timezone or country name: zone.tab\n"},
        {"Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin", BERLIN_FILE.substr(0, 100),
         "Unknown timezone or country name: Europe/Berlin\n"},
        {"/etc/passwd", "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n",
         "Unknown timezone or country name: /etc/passwd\n"},
        {nullptr, nullptr, "", "Failed to read zone file /etc/localtime: No such file or directory\n"},
        {"/nowhere", nullptr, "", "Failed to read zone file /nowhere: No such file or directory\n"},
        {"../../etc/passwd", "/usr/share/zoneinfo/../../etc/passwd", BERLIN_FILE,
         "Unknown timezone or country name: ../../etc/passwd\n"},
        {"Europe/../../x", "/usr/share/zoneinfo/Europe/../../x", BERLIN_FILE,
         "Unknown timezone or country name: Europe/../../x\n"},
        {"Europe/Berlin/..", "/usr/share/zoneinfo/Europe/Berlin/..", BERLIN_FILE,
         "Unknown timezone or country name: Europe/Berlin/..\n"},
    };
    for (const refusal &r : refusals) {
        SCOPED_TRACE(r.err);
        fake_kernel = {};
        if (r.path != nullptr)
            fake_kernel.files[r.path] = r.bytes;
        const captured c = follow(r.zone, options(true, -1));
        EXPECT_EQ(c.status, UNKNOWN_ZONE_STATUS);
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(c.err, r.err);
        EXPECT_TRUE(fake_kernel.calls.empty());
        EXPECT_EQ(fake_kernel.dropped.calls, -1);
        if (std::string(r.err).find("..") != std::string::npos) {
            EXPECT_TRUE(fake_kernel.read.empty()) << "a name that climbs is not read";
        }
    }
}

// A replaced zone file is followed at once and read again a second later, when whatever else
// wrote the record at the change is mended and a file rewritten in place is whole; one that
// vanishes keeps the zone followed before, said once, a second after; a good one again is
// followed, and said.
TEST_F(Follow, FollowsTheZoneFileAsItIsReplaced)
{
    const char *const localtime = "/etc/localtime";
    fake_kernel.files[localtime] = BERLIN_FILE;
    fake_kernel.record = {-60, 0};
    fake_kernel.clock = WINTER_2026;
    const std::string half = UTC_FILE.substr(0, UTC_FILE.size() / 2);
    fake_kernel.events = {
        {WINTER_2026 + 10, false, 0, 0, localtime, UTC_FILE.data(), UTC_FILE.size()},
        {WINTER_2026 + 10, false, 0, -300, nullptr, nullptr, 0, true},         // timedated's own write, after ktzd's
        {WINTER_2026 + 15, false, 0, 0, localtime, half.data(), half.size()},  // rewritten in place, half-way
        {WINTER_2026 + 15, false, 0, 0, localtime, UTC_FILE.data(), UTC_FILE.size()},  // and whole
        {WINTER_2026 + 20, false, 0, 0, localtime},                                    // gone
        {WINTER_2026 + 40, false, 0, 0, localtime, BERLIN_FILE.data(), BERLIN_FILE.size()},
        {WINTER_2026 + 50, true, 0},
    };
    const captured c = follow(nullptr, options(true, -1));
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(writes(), (writes_t{{WINTER_2026, -60},
                                  {WINTER_2026 + 10, 0},
                                  {WINTER_2026 + 11, 0},
                                  {WINTER_2026 + 40, 0},
                                  {WINTER_2026 + 40, -60}}))
        << "the record of zero minutes sealed first, as at boot";
    EXPECT_EQ(c.err,
              "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n"
              "Set /etc/localtime, UTC0, offset = 0.00\n"
              "tz_minuteswest set to 0, no change to follow\n"
              "tz_minuteswest set to 0, no change to follow\n"
              "Failed to read zone file /etc/localtime: No such file or directory; following the zone read before\n"
              "Set /etc/localtime, CET-1CEST,M3.5.0,M10.5.0/3, offset = -1.00\n"
              "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n");
    EXPECT_EQ(fake_kernel.waits,
              (std::vector<int64_t>{BERLIN_SPRING_2027, WINTER_2026 + 11, INT64_MAX, WINTER_2026 + 16, WINTER_2026 + 16,
                                    INT64_MAX, WINTER_2026 + 21, INT64_MAX, WINTER_2026 + 41, BERLIN_SPRING_2027}))
        << "a second after each change of the file, and no wake-up else";
    EXPECT_EQ(fake_kernel.watched.size(), 10u) << "watched anew at each reading";
}

// Where the way to the file cannot be watched, wholly (no inotify) or in part (a directory it may
// not read, with the descriptor open), ktzd says so and reads it at each wake-up.
TEST_F(Follow, ReadsAnUnwatchedZoneFileAtEachWakeUp)
{
    for (const bool in_part : {false, true}) {
        SCOPED_TRACE(in_part ? "in part" : "wholly");
        fake_kernel = {};
        fake_kernel.files["/etc/localtime"] = BERLIN_FILE;
        fake_kernel.fail_watch = true;
        fake_kernel.watch_in_part = in_part;
        fake_kernel.clock = WINTER_2026;
        fake_kernel.events = {
            {WINTER_2026 + 10, false, 0, 0, "/etc/localtime", UTC_FILE.data(), UTC_FILE.size()},
            {WINTER_2026 + 20, false, WINTER_2026 + 30},
            {WINTER_2026 + 40, true, 0},
        };
        const captured c = follow(nullptr, options(true, -1));
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(writes(), (writes_t{{WINTER_2026, 0}, {WINTER_2026, -60}, {WINTER_2026 + 30, 0}}));
        EXPECT_EQ(c.err.substr(0, c.err.find('\n') + 1),
                  std::string("Failed to watch /etc/localtime: ") +
                      (in_part ? "Permission denied" : "No space left on device") +
                      "; it is read anew at each change and step only\n");
    }
}

// A zone file replaced after ktzd first read it and before its watch was armed: read once more
// once armed, the new zone is the one written first.
TEST_F(Follow, AChangeBeforeTheWatchIsArmedCounts)
{
    const std::string kolkata = fixture("Asia/Kolkata");
    fake_kernel.files["/etc/localtime"] = BERLIN_FILE;
    fake_kernel.changed_at_watch["/etc/localtime"] = kolkata;
    fake_kernel.clock = WINTER_2026;
    fake_kernel.events = {{WINTER_2026 + 10, true, 0}};
    const captured c = follow(nullptr, options(true, -1));
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "Set /etc/localtime, CET-1CEST,M3.5.0,M10.5.0/3, offset = -1.00\n");
    EXPECT_EQ(c.err, "Set /etc/localtime, IST-5:30, offset = -5.50\n"
                     "tz_minuteswest set to -330, no change to follow\n");
    EXPECT_EQ(writes(), (writes_t{{WINTER_2026, 0}, {WINTER_2026, -330}}));
}

// PROG's runs, as "EVENT MINUTES OLD_MINUTES ZONE" with the record as PROG found it.
std::vector<std::string> runs()
{
    std::vector<std::string> r;
    for (const fake_spawn &s : fake_kernel.spawned) {
        std::string told = s.argv.size() == 2 ? s.argv[1] : "(argv of " + std::to_string(s.argv.size()) + ")";
        for (const char *name : {"KTZ_MINUTES=", "KTZ_OLD_MINUTES=", "KTZ_ZONE="}) {
            for (const std::string &e : s.environment) {
                if (e.compare(0, strlen(name), name) == 0)
                    told += " " + e.substr(strlen(name));
            }
        }
        r.push_back(told + ", record " + std::to_string(s.record_minutes));
    }
    return r;
}

// -S PROG: run after each write that changes the record, the record written first, told the
// event, the minutes and the zone, for a zone of the table its POSIX TZ string, a value for TZ;
// never waited for: the wake-ups are those of no PROG, and a run that comes while one is under
// way waits for its end, then one more for all that came.
TEST_F(Follow, RunsItsProgramAfterEachWrite)
{
    fake_kernel.record = {300, 0};
    fake_kernel.clock = WINTER_2026;
    const fake_event ends = {0, false, 0, 0, nullptr, nullptr, 0, false, 0};        // the run under way ends
    const fake_event fails = {0, false, 0, 0, nullptr, nullptr, 0, false, 1 << 8};  // it ends with status 1
    fake_kernel.events = {
        {WINTER_2026 + 1, ends.signal, 0, 0, nullptr, nullptr, 0, false, ends.child_status},
        {WINTER_2026 + 5, false, SUMMER_2027},              // a step, with no run under way
        {SUMMER_2027 + 10, false, WINTER_2026 + 20},        // and back, while its run is
        {WINTER_2026 + 30, false, WINTER_2026 + 40, -480},  // another writer, mended meanwhile
        {WINTER_2026 + 50, false, 0, 0, nullptr, nullptr, 0, false, fails.child_status},
        {WINTER_2026 + 55, false, 0, 0, nullptr, nullptr, 0, false, ends.child_status},
        {BERLIN_SPRING_2027 + 5, false, 0, 0, nullptr, nullptr, 0, false, ends.child_status},
        {BERLIN_SPRING_2027 + 10, true, 0},
    };
    const captured c = capture([] { return cmd_follow("Europe/Berlin", options(true, -1, "/usr/libexec/hook")); });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(runs(), (std::vector<std::string>{
                          "start -60 300 CET-1CEST,M3.5.0,M10.5.0/3, record -60",
                          "step -120 -60 CET-1CEST,M3.5.0,M10.5.0/3, record -120",
                          "mend -60 -120 CET-1CEST,M3.5.0,M10.5.0/3, record -60",
                          "change -120 -60 CET-1CEST,M3.5.0,M10.5.0/3, record -120",
                      }))
        << "the record written before each; the step back and the mend that came while the step's ran, "
           "in one run";
    EXPECT_EQ(fake_kernel.spawned.front().argv.front(), "/usr/libexec/hook");
    EXPECT_EQ(fake_kernel.waits, (std::vector<int64_t>{BERLIN_SPRING_2027, BERLIN_SPRING_2027, BERLIN_AUTUMN_2027,
                                                       BERLIN_SPRING_2027, BERLIN_SPRING_2027, BERLIN_SPRING_2027,
                                                       BERLIN_SPRING_2027, BERLIN_AUTUMN_2027, BERLIN_AUTUMN_2027}))
        << "the change's instant and no other: PROG's end wakes it, no wait for it";
    EXPECT_NE(c.err.find("/usr/libexec/hook ended with status 1\n"), std::string::npos) << c.err;
}

// A PROG that cannot be run is said, each time, and the following goes on; one still running a
// minute after it started is killed, and said, and the next runs once it is reaped.
TEST_F(Follow, GoesOnWhateverItsProgramDoes)
{
    fake_kernel.record = {-60, 0};
    fake_kernel.clock = WINTER_2026;
    fake_kernel.spawn_errno = ENOENT;
    fake_kernel.events = {{WINTER_2026 + 5, false, SUMMER_2027}, {SUMMER_2027 + 5, true, 0}};
    captured c = capture([] { return cmd_follow("Europe/Berlin", options(true, -1, "/nowhere/hook")); });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(writes(), (writes_t{{WINTER_2026, -60}, {SUMMER_2027, -120}}));
    EXPECT_EQ(c.err, "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n"
                     "Failed to run /nowhere/hook: No such file or directory\n"
                     "tz_minuteswest set to -120, next change at 2027-10-31 01:00:00 UTC\n"
                     "Failed to run /nowhere/hook: No such file or directory\n");

    fake_kernel = {};
    fake_kernel.record = {-60, 0};
    fake_kernel.clock = WINTER_2026;
    fake_kernel.events = {{WINTER_2026 + 5, false, SUMMER_2027}, {SUMMER_2027 + 200, true, 0}};
    c = capture([] { return cmd_follow("Europe/Berlin", options(true, -1, "/usr/libexec/hangs")); });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(fake_kernel.killed, (std::vector<int>{500, 501})) << "each run, a minute after it started";
    ASSERT_EQ(fake_kernel.spawned.size(), 2u);
    EXPECT_EQ(fake_kernel.spawned[0].at, WINTER_2026);
    EXPECT_EQ(fake_kernel.spawned[1].at, SUMMER_2027 + 55) << "the step's run, once the first is reaped";
    EXPECT_EQ(writes(), (writes_t{{WINTER_2026, -60}, {SUMMER_2027, -120}}))
        << "the step written at once, the hanging PROG notwithstanding";
    const std::string killed = "/usr/libexec/hangs still ran after 60 s: killed\n";
    ASSERT_NE(c.err.find(killed), std::string::npos) << c.err;
    EXPECT_NE(c.err.find(killed), c.err.rfind(killed)) << "said for each: " << c.err;
}

// A run still under way when ktzd ends is ended with it, its whole process group, and said: left,
// it would outlive ktzd under init. One already ended leaves nothing to end.
TEST_F(Follow, EndsItsProgramAsItEnds)
{
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "ended");
        fake_kernel = {};
        fake_kernel.record = {-60, 0};
        fake_kernel.clock = WINTER_2026;
        fake_kernel.events = {{WINTER_2026 + 5, true, 0}};
        if (!running)
            fake_kernel.events.insert(fake_kernel.events.begin(),
                                      {WINTER_2026 + 1, false, 0, 0, nullptr, nullptr, 0, false, 0});
        const captured c = capture([] { return cmd_follow("Europe/Berlin", options(true, -1, "/usr/libexec/hook")); });
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(fake_kernel.killed, running ? std::vector<int>{500} : std::vector<int>{});
        EXPECT_EQ(c.err.find("/usr/libexec/hook still ran as ktzd ended: killed\n") != std::string::npos, running)
            << c.err;
    }
}

// -u USER: started as root, the follower becomes USER of /etc/passwd, with its group, in place of
// 65534; a user that is not there, is root or has an ID that is none is said, and nothing is
// touched.
TEST_F(Follow, BecomesTheUserGiven)
{
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\n"
                               "ktzd:x:oops:1::/:/bin/false\n"
                               "nouid:x:4294967295:5::/:/bin/false\n"
                               "nogid:x:200:4294967295::/:/bin/false\n"
                               "tty:x:5:5:5:/dev:/bin/false\n"
                               "ktz:x:101:102:Kernel timezone record:/:/bin/false";
    struct user_case {
        const char *user;
        int status;
        std::pair<uint32_t, uint32_t> became;
        const char *err;  // the first of it
    };
    const user_case cases[] = {
        {nullptr, 0, {65534, 65534}, "tz_minuteswest set to"},
        {"ktz", 0, {101, 102}, "tz_minuteswest set to"},
        {"kt", 1, {0, 0}, "No user kt in /etc/passwd\n"},
        {"ktzd", 1, {0, 0}, "No user ktzd in /etc/passwd\n"},
        {"root", 1, {0, 0}, "User root is root: ktzd gives root up\n"},
        // setresuid(-1, -1, -1) leaves root as it is; a ':' would match the fields after a name.
        {"nouid", 1, {0, 0}, "User nouid has user or group ID 4294967295, which means none\n"},
        {"nogid", 1, {0, 0}, "User nogid has user or group ID 4294967295, which means none\n"},
        {"tty:x", 1, {0, 0}, "No user tty:x in /etc/passwd\n"},
    };
    for (const user_case &u : cases) {
        SCOPED_TRACE(u.user != nullptr ? u.user : "no -u");
        fake_kernel = {};
        fake_kernel.files["/etc/passwd"] = passwd;
        fake_kernel.clock = WINTER_2026;
        fake_kernel.events = {{WINTER_2026 + 1, true, 0}};
        const captured c = follow("Europe/Berlin", options(true, -1, nullptr, u.user));
        EXPECT_EQ(c.status, u.status);
        EXPECT_EQ(fake_kernel.user, u.became);
        EXPECT_EQ(c.err.compare(0, strlen(u.err), u.err), 0) << c.err;
        EXPECT_EQ(fake_kernel.calls.empty(), u.status != 0);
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
