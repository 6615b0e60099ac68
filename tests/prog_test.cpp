// -S PROG: its runs' bookkeeping (one at a time, the writes that come meanwhile kept for one more
// run, the deadline a minute after each start), and ktzd running it against the fake kernel.
#include "follow_fixture.h"
#include "ktzd/prog.h"

namespace {

bool operator==(const hook_run &a, const hook_run &b)
{
    return a.event == b.event && a.minutes == b.minutes && a.old_minutes == b.old_minutes;
}

TEST(Hook, RunsOneAtATimeAndOnceMoreForWhatCameMeanwhile)
{
    hook_state h{};
    EXPECT_EQ(hook_wait_ms(h, 0), -1) << "none under way";
    EXPECT_TRUE(hook_note(&h, {hook_event::start, -60, 0})) << "none under way: start it";
    hook_started(&h, 41, 1000);
    EXPECT_EQ(hook_wait_ms(h, 1000), HOOK_MOST_MS);
    EXPECT_EQ(hook_wait_ms(h, 31000), HOOK_MOST_MS - 30000);
    EXPECT_EQ(hook_wait_ms(h, 1000 + HOOK_MOST_MS + 5), 0) << "past its minute: kill it now";

    // Three writes while it runs: one more run, for the last one's event and minutes, told the
    // minutes before the first of them.
    EXPECT_FALSE(hook_note(&h, {hook_event::change, -120, -60}));
    EXPECT_FALSE(hook_note(&h, {hook_event::step, -60, -120}));
    EXPECT_FALSE(hook_note(&h, {hook_event::mend, -60, -300}));
    hook_run again{};
    ASSERT_TRUE(hook_ended(&h, &again));
    EXPECT_TRUE(again == (hook_run{hook_event::mend, -60, -60}));
    EXPECT_EQ(h.pid, 0);
    hook_started(&h, 42, 2000);
    EXPECT_FALSE(hook_ended(&h, &again)) << "nothing came while the second ran";

    // Killed: no deadline left to wait for, until it is reaped.
    hook_started(&h, 43, 3000);
    h.killed = true;
    EXPECT_EQ(hook_wait_ms(h, 3000 + HOOK_MOST_MS), -1);
    EXPECT_FALSE(hook_ended(&h, &again));
    EXPECT_TRUE(hook_note(&h, {hook_event::change, -120, -60}));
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

}  // namespace
