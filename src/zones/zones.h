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
inline const char *tz_text(uint16_t at) { return TZ.text + at; }

/// Finds the first row whose country name or POSIX TZ string is exactly `text` and prints
/// "Set <country>, <posix_tz>, offset = <offset>" for it; nullptr, printing nothing, if none matches.
const tz_entry *find_zone(const char *text);

/// As find_zone, by country name alone, spelled as the IANA time zone database spells it: an
/// underscore for each blank ("America/New_York" finds "America/New York"). For ktzd.
const tz_entry *find_zone_tzdata(const char *text);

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
