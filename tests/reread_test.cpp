// ktzd's zone file read anew, against the fake kernel: as it is replaced, where it cannot be wholly
// watched, and when it changed before the watch was armed.
#include "follow_fixture.h"

namespace {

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

}  // namespace
