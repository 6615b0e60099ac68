// A zone as ktzd follows it: the transitions of a zone file (TZif, RFC 8536, versions 1 to 4),
// read in place from the file's bytes, then the POSIX TZ string of its footer for the instants
// from its last transition on; or a POSIX TZ string alone. The file is untrusted: nothing beyond
// its last byte is read, whatever its counts say. See docs/zones.md.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zones/rules.h"

/// A zone's local time: a zone file's transitions, and the rules that follow them.
struct tz_zone {
    const unsigned char *times;  ///< the transitions, `width` bytes each, big-endian, strictly ascending
    const unsigned char *kinds;  ///< each transition's local time type, one byte
    const unsigned char *types;  ///< the local time types, 6 bytes each, the first 4 the UT offset east
    uint32_t count;              ///< transitions
    uint32_t type_count;         ///< local time types
    uint32_t width;              ///< bytes of a transition time: 8, or 4 in a version 1 file
    bool has_rules;              ///< whether `rules` hold: the file's footer, or the zone's whole string
    tz_rules rules;              ///< in force from the last transition on, or throughout where there is none
    const char *footer;          ///< the footer's text within the file, not NUL-ended, or nullptr
    uint32_t footer_length;      ///< its bytes
};

/// The zone of POSIX TZ string rules `rules` alone.
tz_zone tz_zone_of(const tz_rules &rules);

/// Reads the zone file of `size` bytes at `data` into *zone, which then points into them: false,
/// leaving *zone as it was, where they are not a valid zone file.
bool tzif_read(const unsigned char *data, size_t size, tz_zone *zone);

/// The offset in force at instant `t`, seconds west of UTC; `t` within TZ_INSTANT_LIMIT of 1970.
int32_t tz_zone_offset_at(const tz_zone &zone, int64_t t);

/// The first instant after `t` at which the offset in force changes, or TZ_NEVER; `t` within
/// TZ_INSTANT_LIMIT of 1970.
int64_t tz_zone_next_change(const tz_zone &zone, int64_t t);

/// Whether every offset in force from instant `from` on is within `most` seconds of UTC.
bool tz_zone_within(const tz_zone &zone, int64_t from, int32_t most);
