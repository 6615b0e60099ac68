// The write that ktz set and ktzd share, and the output checks that come before it.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "kernel/kernel.h"
#include "record.h"
#include "say.h"

const char READ_FAILED[] = "Failed to read kernel timezone: %s\n";

namespace {

const char SET_FAILED[] = "Failed to set kernel timezone: %s\n";

}  // namespace

int report_refusal(const char *format)
{
    say(stderr, format, strerror(errno));
    return 1;
}

int write_minutes(int minutes, int *found)
{
    struct timezone was {};
    if (kernel_read_tz(&was) != 0)
        return report_refusal(READ_FAILED);
    if (found != nullptr)
        *found = was.tz_minuteswest;
    // Only a record with zero minutes can still carry the kernel's first-write clock shift:
    // written back as read, it spends the shift on nothing (docs/kernel.md, "The seal").
    if (was.tz_minuteswest == 0 && kernel_write_tz(&was) != 0)
        return report_refusal(SET_FAILED);
    const struct timezone now = {minutes, was.tz_dsttime};
    if (kernel_write_tz(&now) != 0)
        return report_refusal(SET_FAILED);
    return 0;
}

bool flush_output()
{
    // Unlocked: one thread (docs/performance.md, "BIND_NOW").
    if (fflush(stdout) == 0 && ferror_unlocked(stdout) == 0)
        return true;
    say(stderr, "Failed to write output: %s\n", strerror(errno));
    return false;
}
