// get and set: the kernel's timezone record read and printed, or looked up in the zone table and
// written. Both fail when their output cannot be written; set flushes its lines before it touches
// the kernel, so that a lost line leaves the record alone and its lines come before any error.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "commands.h"
#include "kernel.h"
#include "zones/zones.h"

namespace {

bool flush_output()
{
    // ktz has one thread, so the stream's lock is not needed; glibc inlines ferror_unlocked when
    // optimising, leaving no symbol to bind at start-up.
    if (fflush(stdout) == 0 && ferror_unlocked(stdout) == 0)
        return true;
    fprintf(stderr, "Failed to write output: %s\n", strerror(errno));
    return false;
}

// Reports the kernel's refusal, whose reason is in errno.
int fail(const char *format)
{
    fprintf(stderr, format, strerror(errno));
    return 1;
}

const char READ_FAILED[] = "Failed to read kernel timezone: %s\n";
const char SET_FAILED[] = "Failed to set kernel timezone: %s\n";

}  // namespace

int cmd_get()
{
    struct timezone tz{};
    if (kernel_read_tz(&tz) != 0)
        return fail(READ_FAILED);
    printf("tz_minuteswest: %d\ntz_dsttime: %d\n", tz.tz_minuteswest, tz.tz_dsttime);
    return flush_output() ? 0 : 1;
}

int cmd_set(const char *zone)
{
    float offset = 0;
    if (!lookup_zone(zone, &offset)) {
        fprintf(stderr, "Unknown timezone or country name: %s\n", zone);
        return -1;
    }
    const int minutes = static_cast<int>(offset * 60.0f);
    printf("tz_minuteswest set to %d\n", minutes);
    if (!flush_output())
        return 1;

    struct timezone was{};
    if (kernel_read_tz(&was) != 0)
        return fail(READ_FAILED);
    // The kernel's first timezone write since boot shifts the clock by the new offset, taking the
    // hardware clock for local time. Every write uses that shift up, and the record is {0, 0} at
    // boot, so only a record read with zero minutes can still have it: writing that record back
    // unchanged spends the shift on nothing. The record is thus always the one found or the one
    // asked for, whatever fails and whenever ktz is killed.
    if (was.tz_minuteswest == 0 && kernel_write_tz(&was) != 0)
        return fail(SET_FAILED);
    const struct timezone now = {minutes, was.tz_dsttime};
    if (kernel_write_tz(&now) != 0)
        return fail(SET_FAILED);
    return 0;
}
