// The built-in zone table and the search over it.
// Rows name their texts by position in one shared pool, so the table needs no relocation at load time.
#pragma once

#include <stddef.h>
#include <stdint.h>

/// One zone: where its two texts start in the table's text pool, and its offsets in hours west of UTC.
struct tz_entry {
    uint16_t country;   ///< the zone's country name, "Asia/Taipei"
    uint16_t posix_tz;  ///< its POSIX TZ string, "CST-8"
    float offset;       ///< standard time, hours west of UTC (east negative)
    float dst_offset;   ///< summer time, hours west of UTC; equal to offset where there is none
};

/// Number of rows in TZ: row 0 is the default zone, rows 1 on stand in strcmp order of country.
inline constexpr size_t TZ_COUNT = 420;

/// Bytes in the text pool: every distinct text of the table once, each ended by a NUL.
inline constexpr size_t TZ_TEXT_SIZE = 9029;

/// Distinct POSIX TZ strings among the rows; many zones share one.
inline constexpr size_t TZ_STRINGS = 174;

/// The zone table: its rows, read as TZ[i] or by a range for, and the pool their texts stand in.
struct tz_table {
    tz_entry rows[TZ_COUNT];
    char text[TZ_TEXT_SIZE];

    constexpr const tz_entry &operator[](size_t i) const { return rows[i]; }
    constexpr const tz_entry *begin() const { return rows; }
    constexpr const tz_entry *end() const { return rows + TZ_COUNT; }
};

/// The zone table.
extern const tz_table TZ;

/// The NUL-terminated text that starts at position `at` of the table's text pool.
inline const char *tz_text(uint16_t at)
{
    return TZ.text + at;
}

/// The first row whose country name or POSIX TZ string is exactly `text`, or nullptr.
const tz_entry *match_zone(const char *text);

/// As match_zone, printing "Set <country>, <posix_tz>, offset = <offset>" for the row it finds.
const tz_entry *find_zone(const char *text);

/// The first row whose country name is `text` spelled as the IANA time zone database spells it,
/// an underscore for each blank ("America/New_York" for "America/New York"), or nullptr. For ktzd.
const tz_entry *match_zone_tzdata(const char *text);

/// tzdata's POSIX TZ string of today (src/zones/tzdata.inc) for `zone`: a row's country name
/// whose rules tzdata has changed since the table was made, or a zone tzdata names that the table
/// lacks, by either spelling; nullptr for any other. For ktzd.
const char *tzdata_rules(const char *zone);

/// As find_zone, storing the row's offset: whether a row matched.
inline bool lookup_zone(const char *text, float *offset)
{
    const tz_entry *row = find_zone(text);
    if (row != nullptr)
        *offset = row->offset;
    return row != nullptr;
}

/// "Set %s, %s, offset = %.2f\n": the line that says which zone was found, by its country name,
/// its POSIX TZ string and its standard offset in hours west of UTC.
extern const char ZONE_FOUND[];

/// "Unknown timezone or country name: %s\n", for a zone that no row matches.
extern const char UNKNOWN_ZONE[];
/// The exit status of a zone not found: main's -1, which the shell sees as 255.
inline constexpr int UNKNOWN_ZONE_STATUS = -1;
