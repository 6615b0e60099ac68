// get and set: the kernel's timezone record read and printed, or looked up in the zone table and
// written. Standard output is flushed before the kernel is touched, so what a command printed
// always comes before anything it reports, and a lost line fails the command.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "kernel.h"
#include "zones/zones.h"

namespace {

bool flush_output()
{
    // ferror_unlocked is inline in glibc: no symbol to bind at start-up for it. ktz has one thread.
    if (std::fflush(stdout) == 0 && ferror_unlocked(stdout) == 0)
        return true;
    std::fprintf(stderr, "Failed to write output: %s\n", std::strerror(errno));
    return false;
}

// Reports the kernel's refusal, whose reason is in errno.
int fail(const char *format)
{
    std::fprintf(stderr, format, std::strerror(errno));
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
    std::printf("tz_minuteswest: %d\ntz_dsttime: %d\n", tz.tz_minuteswest, tz.tz_dsttime);
    return flush_output() ? 0 : 1;
}

int cmd_set(const char *zone)
{
    float offset = 0;
    if (!lookup_zone(zone, &offset)) {
        std::fprintf(stderr, "Unknown timezone or country name: %s\n", zone);
        return -1;
    }
    const int minutes = static_cast<int>(offset * 60.0f);
    std::printf("tz_minuteswest set to %d\n", minutes);
    if (!flush_output())
        return 1;

    struct timezone was{};
    if (kernel_read_tz(&was) != 0)
        return fail(READ_FAILED);
    // The kernel's first timezone write since boot shifts the clock by the new offset, taking the
    // hardware clock for local time. A zero offset makes that shift nothing and uses it up.
    const struct timezone seal = {0, was.tz_dsttime};
    if (kernel_write_tz(&seal) != 0)
        return fail(SET_FAILED);
    const struct timezone now = {minutes, was.tz_dsttime};
    if (kernel_write_tz(&now) != 0) {
        const int error = errno;
        kernel_write_tz(&was);  // leave the record as it was found, if the kernel lets us
        errno = error;
        return fail(SET_FAILED);
    }
    return 0;
}
