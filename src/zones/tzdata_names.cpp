// ktzd's second search of TZ: the country names as the IANA time zone database, and with it
// Buildroot, Yocto and /etc/timezone, spell them, with an underscore for each blank. ktz has none
// of it: it matches the table's own texts alone.
#include <stdio.h>

#include "zones/zones.h"

namespace {

// Whether `text` is `country` with an underscore for each of its blanks.
bool spelled_as_tzdata(const char *country, const char *text)
{
    for (; *country != '\0'; ++country, ++text) {
        if (*text != (*country == ' ' ? '_' : *country))
            return false;
    }
    return *text == '\0';
}

}  // namespace

const tz_entry *find_zone_tzdata(const char *text)
{
    for (const tz_entry &row : TZ) {
        if (spelled_as_tzdata(tz_text(row.country), text)) {
            printf(ZONE_FOUND, tz_text(row.country), tz_text(row.posix_tz), static_cast<double>(row.offset));
            return &row;
        }
    }
    return nullptr;
}
