// Zone files read as RFC 8536 lays them out, and checked as a reader of untrusted bytes must:
// every count against the bytes there are, every index against its table, the transitions in
// order, the footer a POSIX TZ string. Read as glibc reads them: a version 1 file's 32-bit data,
// else the 64-bit data and the footer after them; before the first transition, the first local
// time type; from the last one on, the footer's rules, or where it is empty the last type.
#include "zones/tzif.h"

namespace {

// The header of each data block: its counts, in the order the file gives them.
struct header {
    uint32_t ut_indicators, standard_indicators, leaps, times, types, chars;
};

uint32_t be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

int64_t time_at(const tz_zone &zone, uint32_t i)
{
    const unsigned char *p = zone.times + static_cast<size_t>(i) * zone.width;
    if (zone.width == 4)
        return static_cast<int32_t>(be32(p));
    return static_cast<int64_t>(static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4));
}

// The offset of local time type `type`, seconds west: the file's is east.
int32_t west_of(const tz_zone &zone, size_t type)
{
    return -static_cast<int32_t>(be32(zone.types + type * 6));
}

// The transitions up to which the types hold: all, or where rules take over at the last, all but it.
uint32_t typed(const tz_zone &zone)
{
    return zone.has_rules && zone.count > 0 ? zone.count - 1 : zone.count;
}

// The first transition after `t`.
uint32_t after(const tz_zone &zone, int64_t t)
{
    uint32_t low = 0;
    uint32_t high = zone.count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (time_at(zone, mid) <= t)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// Reads a header at `p`, of `version` (0 for the first), before `end`: its end, or nullptr.
const unsigned char *read_header(const unsigned char *p, const unsigned char *end, unsigned char *version, header *h)
{
    if (end - p < 44 || p[0] != 'T' || p[1] != 'Z' || p[2] != 'i' || p[3] != 'f')
        return nullptr;
    // Version 1 is a NUL; later ones, '2' and up, read alike.
    if ((p[4] != '\0' && p[4] < '2') || (*version != 0 && p[4] != *version))
        return nullptr;
    *version = p[4];
    p += 20;
    *h = {be32(p), be32(p + 4), be32(p + 8), be32(p + 12), be32(p + 16), be32(p + 20)};
    const bool counts_fit = h->types >= 1 && h->types <= 256 && h->chars >= 1 &&
                            (h->ut_indicators == 0 || h->ut_indicators == h->types) &&
                            (h->standard_indicators == 0 || h->standard_indicators == h->types);
    return counts_fit ? p + 24 : nullptr;
}

// The bytes of the data block that `h` heads, its times `width` bytes each; 64 bits hold them all.
uint64_t block_size(const header &h, uint32_t width)
{
    return uint64_t{h.times} * (width + 1) + uint64_t{h.types} * 6 + h.chars + uint64_t{h.leaps} * (width + 4) +
           h.standard_indicators + h.ut_indicators;
}

// Points *zone at the data block at `p` that `h` heads, checking what ktzd reads of it.
bool read_block(const unsigned char *p, const header &h, uint32_t width, tz_zone *zone)
{
    *zone = {p,
             p + static_cast<size_t>(h.times) * width,
             p + static_cast<size_t>(h.times) * (width + 1),
             h.times,
             h.types,
             width,
             false,
             {},
             nullptr,
             0};
    for (uint32_t i = 0; i < h.times; ++i) {
        const int64_t t = time_at(*zone, i);
        if (zone->kinds[i] >= h.types || t < -TZ_INSTANT_LIMIT || t > TZ_INSTANT_LIMIT ||
            (i > 0 && t <= time_at(*zone, i - 1)))
            return false;
    }
    for (uint32_t i = 0; i < h.types; ++i) {
        const unsigned char *type = zone->types + static_cast<size_t>(i) * 6;
        if (be32(type) == 0x80000000u || type[4] > 1 || type[5] >= h.chars)
            return false;
    }
    return true;
}

}  // namespace

tz_zone tz_zone_of(const tz_rules &rules)
{
    return {nullptr, nullptr, nullptr, 0, 0, 8, true, rules, nullptr, 0};
}

bool tzif_read(const unsigned char *data, size_t size, tz_zone *zone)
{
    const unsigned char *p = data;
    const unsigned char *end = data + size;
    unsigned char version = 0;
    header h{};
    if ((p = read_header(p, end, &version, &h)) == nullptr || block_size(h, 4) > static_cast<size_t>(end - p))
        return false;
    tz_zone read{};
    if (version == 0) {
        if (!read_block(p, h, 4, &read))
            return false;
        *zone = read;
        return true;
    }
    p += block_size(h, 4);
    if ((p = read_header(p, end, &version, &h)) == nullptr || block_size(h, 8) > static_cast<size_t>(end - p) ||
        !read_block(p, h, 8, &read))
        return false;
    // The footer: a line break, a POSIX TZ string, perhaps empty, and a line break.
    p += block_size(h, 8);
    char text[256];
    uint32_t length = 0;
    if (p == end || *p++ != '\n')
        return false;
    for (; p != end && *p != '\n'; ++p) {
        if (*p == '\0' || length == sizeof text - 1)
            return false;
        text[length++] = static_cast<char>(*p);
    }
    text[length] = '\0';
    if (p == end || (length > 0 && !tz_parse(text, &read.rules)))
        return false;
    read.has_rules = length > 0;
    read.footer = reinterpret_cast<const char *>(p - length);
    read.footer_length = length;
    *zone = read;
    return true;
}

int32_t tz_zone_offset_at(const tz_zone &zone, int64_t t)
{
    if (zone.has_rules && (zone.count == 0 || t >= time_at(zone, zone.count - 1)))
        return tz_offset_at(zone.rules, t);
    const uint32_t next = after(zone, t);
    return west_of(zone, next == 0 ? 0 : zone.kinds[next - 1]);
}

int64_t tz_zone_next_change(const tz_zone &zone, int64_t t)
{
    const int32_t now = tz_zone_offset_at(zone, t);
    const uint32_t types_end = typed(zone);
    for (uint32_t i = after(zone, t); i < types_end; ++i) {
        if (west_of(zone, zone.kinds[i]) != now)
            return time_at(zone, i);
    }
    if (!zone.has_rules)
        return TZ_NEVER;
    if (zone.count > 0 && time_at(zone, zone.count - 1) > t) {
        // The rules take over at the last transition.
        const int64_t last = time_at(zone, zone.count - 1);
        return tz_offset_at(zone.rules, last) != now ? last : tz_next_change(zone.rules, last);
    }
    return tz_next_change(zone.rules, t);
}

bool tz_zone_within(const tz_zone &zone, int64_t from, int32_t most)
{
    const auto within = [most](int32_t west) { return west >= -most && west <= most; };
    if (!within(tz_zone_offset_at(zone, from)))
        return false;
    for (uint32_t i = after(zone, from); i < typed(zone); ++i) {
        if (!within(west_of(zone, zone.kinds[i])))
            return false;
    }
    return !zone.has_rules || (within(zone.rules.standard) && within(zone.rules.summer));
}
