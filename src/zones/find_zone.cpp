// The zone search as ktz prints it, apart from the search itself (lookup.cpp), which ktzd takes alone.
#include <stdio.h>

#include "zones/zones.h"

const tz_entry *find_zone(const char *text)
{
    const tz_entry *row = match_zone(text);
    if (row != nullptr)
        printf(ZONE_FOUND, tz_text(row->country), tz_text(row->posix_tz), static_cast<double>(row->offset));
    return row;
}
