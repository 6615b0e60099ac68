// The zone search: one first-match scan of TZ, each row matched by its country name or its POSIX TZ string.
#include <stdio.h>
#include <string.h>

#include "zones/zones.h"

const char ZONE_FOUND[] = "Set %s, %s, offset = %.2f\n";
const char UNKNOWN_ZONE[] = "Unknown timezone or country name: %s\n";

const tz_entry *find_zone(const char *text)
{
    for (const tz_entry &row : TZ) {
        const char *country = tz_text(row.country);
        const char *posix_tz = tz_text(row.posix_tz);
        if (strcmp(country, text) == 0 || strcmp(posix_tz, text) == 0) {
            printf(ZONE_FOUND, country, posix_tz, static_cast<double>(row.offset));
            return &row;
        }
    }
    return nullptr;
}
