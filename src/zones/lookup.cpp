// The zone search: one first-match scan of TZ, each row matched by its country name or its POSIX TZ
// string. It prints nothing, so that ktzd, which has its own line, links no printf; find_zone
// (find_zone.cpp) prints ktz's.
#include <string.h>

#include "zones/zones.h"

const char ZONE_FOUND[] = "Set %s, %s, offset = %.2f\n";
const char UNKNOWN_ZONE[] = "Unknown timezone or country name: %s\n";

const tz_entry *match_zone(const char *text)
{
    for (const tz_entry &row : TZ) {
        if (strcmp(tz_text(row.country), text) == 0 || strcmp(tz_text(row.posix_tz), text) == 0)
            return &row;
    }
    return nullptr;
}
