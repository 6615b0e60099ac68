// The built-in zone table and the search over it.
// Rows name their texts by position in one shared pool, so the table needs no relocation at load time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

/// One zone: where its two texts start in TZ_TEXT, and its offsets in hours west of UTC.
struct tz_entry {
    std::uint16_t country;   ///< the zone's country name, "Asia/Taipei"
    std::uint16_t posix_tz;  ///< its POSIX TZ string, "CST-8"
    float offset;            ///< standard time, hours west of UTC (east negative)
    float dst_offset;        ///< summer time, hours west of UTC; equal to offset where there is none
};

/// Number of rows in TZ: row 0 is the default zone, rows 1 on stand in strcmp order of country.
inline constexpr std::size_t TZ_COUNT = 420;

/// Bytes in TZ_TEXT: every distinct text of the table once, each ended by a NUL.
inline constexpr std::size_t TZ_TEXT_SIZE = 9029;

/// The texts that tz_entry fields point into.
extern const std::array<char, TZ_TEXT_SIZE> TZ_TEXT;

/// The zone table.
extern const std::array<tz_entry, TZ_COUNT> TZ;

/// The NUL-terminated text that starts at position `at` of TZ_TEXT.
inline const char *tz_text(std::uint16_t at) { return TZ_TEXT.data() + at; }

/// Finds the first row whose country name or POSIX TZ string is exactly `text`, prints
/// "Set <country>, <posix_tz>, offset = <offset>" for it and stores its offset; false if none matches.
bool lookup_zone(const char *text, float *offset);
