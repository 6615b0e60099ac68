// get and set: the kernel's timezone record read and printed, or looked up in the zone table and
// written. Both fail when their output cannot be written; set flushes its lines before it touches
// the kernel, so that a lost line leaves the record alone and its lines come before any error.
#include <stdio.h>

#include "ktz/commands.h"
#include "kernel/kernel.h"
#include "record.h"
#include "zones/zones.h"

int cmd_get()
{
    struct timezone tz {};
    if (kernel_read_tz(&tz) != 0)
        return report_refusal(READ_FAILED);
    printf("tz_minuteswest: %d\ntz_dsttime: %d\n", tz.tz_minuteswest, tz.tz_dsttime);
    return flush_output() ? 0 : 1;
}

int cmd_set(const char *zone)
{
    float offset = 0;
    if (!lookup_zone(zone, &offset)) {
        fprintf(stderr, UNKNOWN_ZONE, zone);
        return UNKNOWN_ZONE_STATUS;
    }
    const int minutes = static_cast<int>(offset * 60.0f);
    printf("tz_minuteswest set to %d\n", minutes);
    if (!flush_output())
        return 1;
    return write_minutes(minutes);
}
