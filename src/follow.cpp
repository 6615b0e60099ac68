// ktzd's loop: the offset in force written now, then at each change of the zone's offset and at
// each step of the clock, with one absolute wake-up between them (docs/ktzd.md).
#include <stdint.h>
#include <stdio.h>

#include "follow.h"
#include "kernel.h"
#include "record.h"
#include "zones/rules.h"
#include "zones/zones.h"

namespace {

// One line for each write, so that a journal or a console shows what ktzd did and until when.
void say(int minutes, int64_t next)
{
    if (next == TZ_NEVER) {
        fprintf(stderr, "tz_minuteswest set to %d, no change to follow\n", minutes);
        return;
    }
    const tz_civil at = tz_utc(next);
    fprintf(stderr, "tz_minuteswest set to %d, next change at %04lld-%02d-%02d %02d:%02d:%02d UTC\n", minutes,
            static_cast<long long>(at.year), at.month, at.day, at.hour, at.minute, at.second);
}

}  // namespace

int cmd_follow(const char *zone)
{
    const tz_entry *row = find_zone(zone);
    if (row == nullptr) {
        fprintf(stderr, UNKNOWN_ZONE, zone);
        return -1;
    }
    tz_rules rules{};
    tz_parse(tz_text(row->posix_tz), &rules);  // cannot fail: the build parsed every row
    if (!flush_output())
        return 1;
    if (kernel_drop_privileges() != 0)
        return report_refusal("Failed to drop privileges: %s\n");

    int64_t now = kernel_clock_now();
    int minutes = tz_offset_at(rules, now) / 60;
    if (write_minutes(minutes) != 0)
        return 1;
    int64_t next = tz_next_change(rules, now);
    say(minutes, next);
    if (next == TZ_NEVER)
        return 0;

    // The caller goes on once the first write is done: readiness, for a script and for systemd.
    const int child = kernel_detach();
    if (child != 0)
        return child > 0 ? 0 : report_refusal("Failed to start following: %s\n");
    kernel_waiter waiter{};
    if (kernel_waiter_open(&waiter) != 0)
        return report_refusal("Failed to start following: %s\n");
    for (;;) {
        const kernel_wake wake = kernel_wait_until(waiter, next, now);
        if (wake == kernel_wake::signalled)
            return 0;
        if (wake == kernel_wake::failed)
            return report_refusal("Failed to wait for the next change: %s\n");
        now = kernel_clock_now();
        const int in_force = tz_offset_at(rules, now) / 60;
        next = tz_next_change(rules, now);
        if (in_force != minutes) {
            if (write_minutes(in_force) != 0)
                return 1;
            minutes = in_force;
            say(minutes, next);
        }
    }
}
