// ktzd's loop: the offset in force written now, then at each change of the zone's offset, at each
// step of the clock and at each change of its zone file, with one absolute wake-up between them
// (docs/kernel.md, "How ktzd follows"); and its start, in the foreground or the background.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "kernel/kernel.h"
#include "ktzd/follow.h"
#include "ktzd/prog.h"
#include "ktzd/user.h"
#include "ktzd/zone.h"
#include "record.h"
#include "say.h"
#include "zones/rules.h"
#include "zones/zones.h"

namespace {

const char CLOCK_FAILED[] = "Failed to read the clock: %s\n";
const char READY_FAILED[] = "Failed to notify readiness: %s\n";
const char START_FAILED[] = "Failed to start following: %s\n";

// The zone ktzd follows, and PROG.
followed zone_followed;
hooked zone_hook;

// The offset in force at `t`, in the record's minutes.
int minutes_at(const tz_zone &zone, int64_t t)
{
    return tz_zone_offset_at(zone, t) / 60;
}

// The line that says what was written, `minutes`, and until when, `next`.
void say_written(int minutes, int64_t next)
{
    if (next == TZ_NEVER) {
        say_info("tz_minuteswest set to %d, no change to follow\n", minutes);
        return;
    }
    const tz_civil at = tz_utc(next);
    say_info("tz_minuteswest set to %d, next change at %04lld-%02d-%02d %02d:%02d:%02d UTC\n", minutes,
             static_cast<long long>(at.year), at.month, at.day, at.hour, at.minute, at.second);
}

// Writes `minutes`, and says so in one line, so that a journal or a console shows what ktzd did
// and until when, the minutes found into *found: 0, or 1 after saying what the kernel refused.
int write_and_say(int minutes, int64_t next, int *found)
{
    if (write_minutes(minutes, found) != 0)
        return 1;
    say_written(minutes, next);
    return 0;
}

// Tells readiness on `fd`, where there is one: 0, or 1 after saying why it could not.
int tell_ready(int fd)
{
    return fd >= 0 && kernel_tell_ready(fd) != 0 ? report_refusal(READY_FAILED) : 0;
}

// Writes `minutes` where the record holds others, as anything else may have written since, the
// minutes found into *found: 0, or 1 after saying what the kernel refused.
int mend(int minutes, int64_t next, int *found)
{
    struct timezone was {};
    if (kernel_read_tz(&was) != 0)
        return report_refusal(READ_FAILED);
    *found = was.tz_minuteswest;
    return was.tz_minuteswest != minutes ? write_and_say(minutes, next, found) : 0;
}

// What a wake-up ends following with: 0 for an ending signal, 1 after saying why for a failure;
// -1 where it goes on.
int ending(kernel_wake wake)
{
    if (wake == kernel_wake::signalled)
        return 0;
    if (wake == kernel_wake::unready)
        return report_refusal(READY_FAILED);
    if (wake == kernel_wake::failed)
        return report_refusal("Failed to wait for the next change: %s\n");
    return -1;
}

// What a wake-up that wrote `minutes` is to PROG, `written` the minutes ktzd wrote before: a
// mend where they are the same, another writer's having been undone; else the zone's file read
// anew, a step of the clock, or a change.
hook_event written_by(kernel_wake wake, bool another_zone, int minutes, int written)
{
    if (minutes == written)
        return hook_event::mend;
    if (another_zone)
        return hook_event::zone;
    return wake == kernel_wake::clock_set ? hook_event::step : hook_event::change;
}

// How long before each change ktzd starts writing back what FAT file systems hold dirty at the old
// offset, where any is mounted: time enough for a write-back, which runs beside ktzd and never
// holds up the change's write, and little for anything to be dirtied anew (docs/kernel.md, "A FAT
// or exFAT card across a change").
constexpr int64_t FAT_FLUSH_LEAD = 2;

// The instant to wake at before the change at `next`, to start that write-back, where a FAT file
// system is mounted and `now` is before it; else TZ_NEVER.
int64_t flush_before(int64_t next, int64_t now)
{
    return next != TZ_NEVER && next - FAT_FLUSH_LEAD > now && kernel_fat_mounted() ? next - FAT_FLUSH_LEAD : TZ_NEVER;
}

// The wake-up at *flush_at, before the change at `next`: FAT written back, and no more of it until
// the change after. Whether it was that one.
bool flush_woken(kernel_wake wake, int64_t now, int64_t next, int64_t *flush_at)
{
    if (wake != kernel_wake::reached || now < *flush_at || now >= next)
        return false;
    if (kernel_flush_fat() < 0)
        say(stderr, "Failed to write back the FAT file systems before the change: %s\n", strerror(errno));
    *flush_at = TZ_NEVER;
    return true;
}

// The earliest of three instants.
int64_t earliest(int64_t a, int64_t b, int64_t c)
{
    const int64_t ab = a < b ? a : b;
    return ab < c ? ab : c;
}

// Standard error's messages, for a follower in the background whose caller has gone with its
// console: to syslog.
void to_syslog(int severity, const char *line, size_t length)
{
    kernel_syslog(severity, line, length);
}

// Follows `f` in this process from the clock's reading `now` on, readiness told on `ready` (or
// none, -1), PROG run after each write that changes the record, what it says logged once it is
// ready where `log` says so: the offset in force written now,
// then at each wake-up, the record compared with the offset in force. A change of the zone file
// is read at once, and again a second later, when a file written in place is whole and whatever
// else wrote the record at the change (timedated does) is mended. Until an ending signal.
int follow(followed &f, int64_t now, int ready, hooked &h, bool log)
{
    kernel_waiter waiter{};
    if (kernel_waiter_open(&waiter, ready) != 0)
        return report_refusal(START_FAILED);
    // Watched, then read once more: a change since the first reading, before the watch, counts.
    if (f.path != nullptr) {
        f.watched = true;
        reread(&waiter, f, now, true);
    }
    int64_t next = tz_zone_next_change(f.zone, now);
    int written = minutes_at(f.zone, now);
    int found = 0;
    if (write_and_say(written, next, &found) != 0)
        return 1;
    note_hook(h, {hook_event::start, written, found});
    int64_t settle = TZ_NEVER;
    int64_t flush_at = flush_before(next, now);
    for (;;) {
        const int64_t most = h.program != nullptr ? hook_wait_ms(h.state, kernel_monotonic_ms()) : -1;
        const kernel_wake wake = kernel_wait_until(&waiter, earliest(next, settle, flush_at), now, most);
        const int ended = ending(wake);
        if (ended >= 0)
            return end_hook(h, ended);
        if (log)
            say_logged = to_syslog;  // ready: the caller, who waited on the same stream, has returned
        if (hook_woken(h, wake))
            continue;
        if (kernel_clock_now(&now) != 0)
            return end_hook(h, report_refusal(CLOCK_FAILED));
        if (flush_woken(wake, now, next, &flush_at))
            continue;
        const bool another_zone = f.path != nullptr && file_woken(&waiter, f, wake, now, &settle);
        next = tz_zone_next_change(f.zone, now);
        flush_at = flush_before(next, now);
        const int minutes = minutes_at(f.zone, now);
        if (mend(minutes, next, &found) != 0)
            return end_hook(h, 1);
        if (found != minutes)
            note_hook(h, {written_by(wake, another_zone, minutes, written), minutes, found});
        written = minutes;
    }
}

}  // namespace

int cmd_follow(const char *zone, const follow_options &options)
{
    if (kernel_standard_streams() != 0)
        return report_refusal(START_FAILED);
    int64_t now = 0;
    if (kernel_clock_now(&now) != 0)
        return report_refusal(CLOCK_FAILED);
    followed &f = zone_followed;
    if (!find_zone(zone, now, &f))
        return UNKNOWN_ZONE_STATUS;
    if (!flush_output())
        return 1;
    // What would be written now, and until when: no privilege needed, nothing written.
    if (options.dry_run) {
        say_written(minutes_at(f.zone, now), tz_zone_next_change(f.zone, now));
        return 0;
    }
    if (options.ready >= 0 && !kernel_is_open(options.ready))
        return report_refusal(READY_FAILED);
    uint32_t uid = NOBODY;
    uint32_t gid = NOBODY;
    if (options.user != nullptr && !find_user(options.user, &uid, &gid))
        return 1;
    if (kernel_drop_privileges(uid, gid) != 0)
        return report_refusal("Failed to drop privileges: %s\n");
    hooked &h = zone_hook;
    // KTZ_ZONE, a value for TZ, which either C library takes: the file, else the rules.
    h = {options.hook, f.path != nullptr ? f.path : f.string, {}};
    if (options.foreground)
        return follow(f, now, options.ready, h, false);

    // In the background, everything that can fail is done before the caller returns 0, and a
    // zone that never changes, with no file to change and no PROG to run, leaves nothing behind.
    int found = 0;
    if (f.path == nullptr && h.program == nullptr && tz_zone_next_change(f.zone, now) == TZ_NEVER)
        return write_and_say(minutes_at(f.zone, now), TZ_NEVER, &found) != 0 ? 1 : tell_ready(options.ready);
    kernel_detached detached{};
    if (kernel_detach(&detached) != 0)
        return report_refusal(START_FAILED);
    // The journal, where systemd started it, takes standard error's lines as they are.
    if (detached.follower)
        return follow(f, now, detached.ready, h, !kernel_stderr_is_journal());
    if (detached.signal != 0)
        say(stderr, "Failed to start following: the follower was ended by signal %d\n", detached.signal);
    if (detached.status != 0)
        return detached.status;
    // A caller that cannot tell readiness leaves no follower for a supervisor to start again.
    if (tell_ready(options.ready) == 0)
        return 0;
    kernel_end_follower(detached.pid);
    return 1;
}
