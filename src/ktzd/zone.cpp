// Where ktzd's zone comes from: a zone file, by path, by name under the zoneinfo directory or the
// system's own; else the table, tzdata's names and rules, or a POSIX TZ string (docs/zones.md).
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ktzd/zone.h"
#include "kernel/kernel.h"
#include "say.h"
#include "zones/rules.h"
#include "zones/tzif.h"
#include "zones/zones.h"

zone_file zone_files[2];

namespace {

// Where a zone's name may be a zone file, and the system's own zone.
const char ZONEINFO[] = "/usr/share/zoneinfo/";
const char LOCALTIME[] = "/etc/localtime";

// The kernel refuses minutes beyond 15 hours either way; the record drops an offset's seconds.
constexpr int32_t RECORD_MOST = 15 * 3600 + 59;

// Where a name under the zoneinfo directory is put together.
char zoneinfo_path[PATH_MAX];

// Whether `name` has a component "..": a zone's name stays within the zoneinfo directory.
bool climbs(const char *name)
{
    for (const char *at = name; *at != '\0'; ++at) {
        if ((at == name || at[-1] == '/') && at[0] == '.' && at[1] == '.' && (at[2] == '\0' || at[2] == '/'))
            return true;
    }
    return false;
}

// The line that says which zone was found: its name, its POSIX TZ string and an offset, as ktz's
// ZONE_FOUND writes it.
void say_found(FILE *to, const char *name, const char *string, int string_length, int32_t west)
{
    char hours[16];
    if (to == stderr)
        say_info("Set %s, %.*s, offset = %s\n", name, string_length, string, hours_text(west, hours));
    else
        say(to, "Set %s, %.*s, offset = %s\n", name, string_length, string, hours_text(west, hours));
}

}  // namespace

int read_zone_file(const char *path, int file, int64_t now, tz_zone *zone)
{
    zone_file &f = zone_files[file];
    if (kernel_read_file(path, f.bytes, sizeof f.bytes, &f.size) != 0)
        return -1;
    return tzif_read(f.bytes, f.size, zone) && tz_zone_within(*zone, now, RECORD_MOST) ? 0 : 1;
}

void say_file(FILE *to, const followed &f, int64_t now)
{
    const bool footer = f.zone.footer_length > 0;
    say_found(to, f.path, footer ? f.zone.footer : "-", footer ? static_cast<int>(f.zone.footer_length) : 1,
              tz_zone_offset_at(f.zone, now));
}

namespace {

// The zone file that `given` names into *f, at the clock's `now`, saying so on standard output:
// the file at that path, or for none the system's, or a name's file under ZONEINFO. 0; 1 where it
// names none, for the table to find; -1 after saying why, where it names a file that is no zone
// or that cannot be read, or climbs out of ZONEINFO.
int find_file(const char *given, int64_t now, followed *f)
{
    const bool system_zone = given == nullptr || *given == '\0';
    *f = {system_zone ? LOCALTIME : given, nullptr, nullptr, {}, 0, false, false};
    const bool path_given = system_zone || given[0] == '/';
    if (path_given) {
        f->path = f->name;
    } else if (!climbs(given) && strlen(given) < sizeof zoneinfo_path - sizeof ZONEINFO) {
        memcpy(zoneinfo_path, ZONEINFO, sizeof ZONEINFO - 1);
        memcpy(zoneinfo_path + sizeof ZONEINFO - 1, given, strlen(given) + 1);
        f->path = zoneinfo_path;
    }
    const int read = f->path != nullptr ? read_zone_file(f->path, 0, now, &f->zone) : -1;
    if (read == 0) {
        say_file(stdout, *f, now);
        return 0;
    }
    if (read < 0 && path_given)
        say(stderr, "Failed to read zone file %s: %s\n", f->path, strerror(errno));
    else if (read > 0 || climbs(given))
        say(stderr, UNKNOWN_ZONE, f->name);
    else
        return 1;
    return -1;
}

// The zone `given` names in the table, at the clock's `now`, into *f, saying so on standard
// output: a row's country name or POSIX TZ string, as ktz takes it, or its country name as tzdata
// spells it, by tzdata's rules of today where they are no longer the row's; a zone tzdata names
// that the table lacks; or any POSIX TZ string whose offsets the record can hold. False after
// saying why where it is none.
bool find_rules(const char *given, int64_t now, followed *f)
{
    f->path = nullptr;
    const tz_entry *row = match_zone(given);
    if (row == nullptr)
        row = match_zone_tzdata(given);
    // tzdata's rules, for a row named, not a string given, and for a zone the table lacks.
    const bool by_string = row != nullptr && strcmp(tz_text(row->posix_tz), given) == 0;
    const char *tzdata = by_string ? nullptr : tzdata_rules(row != nullptr ? tz_text(row->country) : given);
    const char *string = tzdata != nullptr ? tzdata : row != nullptr ? tz_text(row->posix_tz) : given;
    tz_rules rules{};
    const bool parsed = tzdata == nullptr && row != nullptr ? tz_parse_row(string, &rules) : tz_parse(string, &rules);
    f->zone = tz_zone_of(rules);
    if (!parsed || !tz_zone_within(f->zone, now, RECORD_MOST)) {
        say(stderr, UNKNOWN_ZONE, given);
        return false;
    }
    // A row's offset is its string's standard offset (table.cpp checks it).
    const char *name = row != nullptr ? tz_text(row->country) : given;
    f->string = string;
    say_found(stdout, name, string, static_cast<int>(strlen(string)), rules.standard);
    if (row != nullptr && tzdata != nullptr)
        say(stderr, "Following tzdata's rules for %s, which are no longer the table's: %s\n", name, tzdata);
    return true;
}

}  // namespace

bool find_zone(const char *given, int64_t now, followed *f)
{
    const int file = find_file(given, now, f);
    return file == 0 || (file > 0 && find_rules(given, now, f));
}
