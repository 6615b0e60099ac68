// ktzd's loop: the offset in force written now, then at each change of the zone's offset and at
// each step of the clock, with one absolute wake-up between them (docs/kernel.md, "How ktzd
// follows").
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#include "follow.h"
#include "kernel.h"
#include "record.h"
#include "zones/rules.h"
#include "zones/zones.h"

namespace {

const char CLOCK_FAILED[] = "Failed to read the clock: %s\n";
const char READY_FAILED[] = "Failed to notify readiness: %s\n";
const char START_FAILED[] = "Failed to start following: %s\n";

// Whether the record can hold `seconds` west: the kernel refuses minutes beyond 15 hours either way.
bool recordable(int32_t seconds) { return seconds / 60 >= -15 * 60 && seconds / 60 <= 15 * 60; }

// The rules of `zone`, taken as a row's country name or POSIX TZ string, as ktz takes it; a row's
// country name as tzdata spells it; or any POSIX TZ string whose offsets the record can hold, for
// which the line of what was found names the string twice. False, printing nothing, where it is
// none of those.
bool find_rules(const char *zone, tz_rules *rules)
{
    const tz_entry *row = find_zone(zone);
    if (row == nullptr)
        row = find_zone_tzdata(zone);
    // A row's string the build has parsed already; any other, only here.
    if (!tz_parse(row != nullptr ? tz_text(row->posix_tz) : zone, rules))
        return false;
    if (row != nullptr)
        return true;
    if (!recordable(rules->standard) || !recordable(rules->summer))
        return false;
    printf(ZONE_FOUND, zone, zone, static_cast<double>(rules->standard) / 3600.0);
    return true;
}

// The offset in force at `t`, in the record's minutes.
int minutes_at(const tz_rules &rules, int64_t t) { return tz_offset_at(rules, t) / 60; }

// Writes `minutes`, and says so in one line, so that a journal or a console shows what ktzd did
// and until when: 0, or 1 after saying what the kernel refused.
int write_and_say(int minutes, int64_t next)
{
    if (write_minutes(minutes) != 0)
        return 1;
    if (next == TZ_NEVER) {
        fprintf(stderr, "tz_minuteswest set to %d, no change to follow\n", minutes);
        return 0;
    }
    const tz_civil at = tz_utc(next);
    fprintf(stderr, "tz_minuteswest set to %d, next change at %04lld-%02d-%02d %02d:%02d:%02d UTC\n", minutes,
            static_cast<long long>(at.year), at.month, at.day, at.hour, at.minute, at.second);
    return 0;
}

// Tells readiness on `fd`, where there is one: 0, or 1 after saying why it could not.
int tell_ready(int fd)
{
    return fd >= 0 && kernel_tell_ready(fd) != 0 ? report_refusal(READY_FAILED) : 0;
}

// Writes `minutes` where the record holds others, as anything else may have written since: 0, or
// 1 after saying what the kernel refused.
int mend(int minutes, int64_t next)
{
    struct timezone found{};
    if (kernel_read_tz(&found) != 0)
        return report_refusal(READ_FAILED);
    return found.tz_minuteswest != minutes ? write_and_say(minutes, next) : 0;
}

// Follows `rules` in this process from the clock's reading `now` on, readiness told on `ready`
// (or none, -1): the offset in force written now, then at each wake-up, the record compared with
// the offset in force, until an ending signal.
int follow(const tz_rules &rules, int64_t now, int ready)
{
    kernel_waiter waiter{};
    if (kernel_waiter_open(&waiter, ready) != 0)
        return report_refusal(START_FAILED);
    int64_t next = tz_next_change(rules, now);
    if (write_and_say(minutes_at(rules, now), next) != 0)
        return 1;
    for (;;) {
        const kernel_wake wake = kernel_wait_until(&waiter, next, now);
        if (wake == kernel_wake::signalled)
            return 0;
        if (wake == kernel_wake::unready)
            return report_refusal(READY_FAILED);
        if (wake == kernel_wake::failed)
            return report_refusal("Failed to wait for the next change: %s\n");
        if (kernel_clock_now(&now) != 0)
            return report_refusal(CLOCK_FAILED);
        next = tz_next_change(rules, now);
        if (mend(minutes_at(rules, now), next) != 0)
            return 1;
    }
}

}  // namespace

int cmd_follow(const char *zone, const follow_options &options)
{
    tz_rules rules{};
    if (!find_rules(zone, &rules)) {
        fprintf(stderr, UNKNOWN_ZONE, zone);
        return -1;
    }
    if (!flush_output())
        return 1;
    if (options.ready >= 0 && !kernel_is_open(options.ready))
        return report_refusal(READY_FAILED);
    if (kernel_drop_privileges() != 0)
        return report_refusal("Failed to drop privileges: %s\n");
    int64_t now = 0;
    if (kernel_clock_now(&now) != 0)
        return report_refusal(CLOCK_FAILED);
    if (options.foreground)
        return follow(rules, now, options.ready);

    // In the background, everything that can fail is done before the caller returns 0, and a
    // zone that never changes leaves nothing behind.
    if (tz_next_change(rules, now) == TZ_NEVER)
        return write_and_say(minutes_at(rules, now), TZ_NEVER) != 0 ? 1 : tell_ready(options.ready);
    kernel_detached detached{};
    if (kernel_detach(&detached) != 0)
        return report_refusal(START_FAILED);
    if (detached.follower)
        return follow(rules, now, detached.ready);
    return detached.status != 0 ? detached.status : tell_ready(options.ready);
}
