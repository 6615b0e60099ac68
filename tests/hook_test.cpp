// The bookkeeping of -S PROG's runs: one at a time, the writes that come meanwhile kept for one
// more run, the deadline a minute after each start.
#include <gtest/gtest.h>

#include "hook.h"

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

}  // namespace
