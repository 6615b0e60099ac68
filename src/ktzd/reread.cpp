// The zone file read anew: watched, way and all, and read again at each change of it, or at
// each wake-up where it cannot be wholly watched.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "kernel/kernel.h"
#include "ktzd/zone.h"
#include "say.h"
#include "zones/rules.h"

namespace {

// Watches the way to the zone file anew, and says so where a part of it can no longer be watched.
void watch(kernel_waiter *waiter, followed &f)
{
    const bool was = f.watched;
    f.watched = kernel_watch(waiter, f.path) == 0;
    if (was && !f.watched)
        say(stderr, "Failed to watch %s: %s; it is read anew at each change and step only\n", f.path, strerror(errno));
}

}  // namespace

bool reread(kernel_waiter *waiter, followed &f, int64_t now, bool say_failure)
{
    watch(waiter, f);  // first, so that a change after the read wakes ktzd
    const int other = 1 - f.file;
    tz_zone zone{};
    const int read = read_zone_file(f.path, other, now, &zone);
    if (read == 0) {
        const bool same = !f.unread && zone_files[other].size == zone_files[f.file].size &&
                          memcmp(zone_files[other].bytes, zone_files[f.file].bytes, zone_files[other].size) == 0;
        f.zone = zone;
        f.file = other;
        f.unread = false;
        if (!same)
            say_file(stderr, f, now);
        return !same;
    }
    if (!say_failure || f.unread)
        return false;
    f.unread = true;
    if (read < 0)
        say(stderr, "Failed to read zone file %s: %s; following the zone read before\n", f.path, strerror(errno));
    else
        say(stderr, "%s is no longer a zone file; following the zone read before\n", f.path);
    return false;
}

bool file_woken(kernel_waiter *waiter, followed &f, kernel_wake wake, int64_t now, int64_t *settle)
{
    const bool changed = wake == kernel_wake::zone_changed;
    if (changed)
        *settle = now + 1;
    else if (now >= *settle)
        *settle = TZ_NEVER;
    else if (f.watched)
        return false;
    return reread(waiter, f, now, !changed);
}
