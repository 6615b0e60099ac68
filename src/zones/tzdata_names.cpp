// ktzd's searches beyond the table's own texts: its country names as the IANA time zone
// database, and with it Buildroot, Yocto and /etc/timezone, spell them, with an underscore for
// each blank; and the database's rules of today where they are not the table's, from
// tzdata.inc. ktz has none of it: it matches the table's own texts alone.
#include <string.h>

#include "zones/zones.h"

namespace {

// Pairs of texts, each NUL-ended: a zone as tzdata spells it, and tzdata's string for it; an
// empty zone ends them.
constexpr char TZDATA[] =
#include "zones/tzdata.inc"
    "";

// Whether `text` is `zone` with an underscore of it, or more, written as a blank.
bool spells(const char *zone, const char *text)
{
    for (; *zone != '\0'; ++zone, ++text) {
        if (*text != *zone && !(*zone == '_' && *text == ' '))
            return false;
    }
    return *text == '\0';
}

}  // namespace

const tz_entry *match_zone_tzdata(const char *text)
{
    // Underscores for blanks, and no underscore of the text's own: no country name has one.
    if (strchr(text, ' ') != nullptr)
        return nullptr;
    for (const tz_entry &row : TZ) {
        if (spells(text, tz_text(row.country)))
            return &row;
    }
    return nullptr;
}

const char *tzdata_rules(const char *zone)
{
    for (const char *z = TZDATA; *z != '\0';) {
        const char *string = z + strlen(z) + 1;
        if (spells(z, zone))
            return string;
        z = string + strlen(string) + 1;
    }
    return nullptr;
}
