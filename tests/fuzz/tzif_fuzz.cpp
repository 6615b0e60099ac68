// Zone files on arbitrary bytes, under AddressSanitizer and UndefinedBehaviorSanitizer: the
// reader, and for every file it accepts the offset and the next change at instants of its own
// transitions and at fixed ones, each checked against what must hold. No oracle: the C library
// reads a broken file its own way; every real zone file is held to glibc's reading in
// tests/tzif_test.cpp. A crash, undefined behaviour, an unbounded loop (libFuzzer's -timeout), a
// read beyond the bytes or a wrong answer stops the run with the input that caused it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "zones/tzif.h"

namespace {

void fail(const char *what, int64_t t, int64_t got)
{
    fprintf(stderr, "tzif_fuzz: %s at %lld: %lld\n", what, static_cast<long long>(t), static_cast<long long>(got));
    abort();
}

// Whether `west` is an offset the zone has: one of its types', or its rules'.
bool has_offset(const tz_zone &zone, int32_t west)
{
    for (size_t i = 0; i < zone.type_count; ++i) {
        const unsigned char *type = zone.types + i * 6;
        const auto east =
            static_cast<int32_t>(static_cast<uint32_t>(type[0]) << 24 | static_cast<uint32_t>(type[1]) << 16 |
                                 static_cast<uint32_t>(type[2]) << 8 | type[3]);
        if (-east == west)
            return true;
    }
    return zone.has_rules && (west == zone.rules.standard || west == zone.rules.summer);
}

// What must hold at `t`: an offset the zone has; a next change after t that changes the offset,
// with none between (checked at its second before), or none.
void check_at(const tz_zone &zone, int64_t t)
{
    const int32_t offset = tz_zone_offset_at(zone, t);
    if (!has_offset(zone, offset))
        fail("an offset the zone does not have", t, offset);
    const int64_t next = tz_zone_next_change(zone, t);
    if (next == TZ_NEVER)
        return;
    if (next <= t)
        fail("a next change not after the instant", t, next);
    if (tz_zone_offset_at(zone, next) == offset)
        fail("a next change that changes nothing", t, next);
    if (tz_zone_offset_at(zone, next - 1) != offset)
        fail("a change before the next change", t, next);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of its own size, so that AddressSanitizer sees any read past the file's last byte.
    std::vector<unsigned char> bytes(data, data + size);
    tz_zone zone{};
    if (!tzif_read(bytes.data(), bytes.size(), &zone))
        return 0;
    for (const int64_t t : {int64_t{0}, int64_t{1806195600}, int64_t{2147483648}, int64_t{32503680000}})
        check_at(zone, t);
    (void)tz_zone_within(zone, 0, 15 * 3600 + 59);
    // Each transition, a second either side: a handful, spread over the file.
    const uint32_t step = zone.count / 8 + 1;
    for (uint32_t i = 0; i < zone.count; i += step) {
        const unsigned char *p = zone.times + static_cast<size_t>(i) * zone.width;
        int64_t t = 0;
        for (uint32_t b = 0; b < zone.width; ++b)
            t = static_cast<int64_t>(static_cast<uint64_t>(t) << 8 | p[b]);
        if (zone.width == 4)
            t = static_cast<int32_t>(static_cast<uint32_t>(t));
        for (const int64_t at : {t - 1, t, t + 1})
            check_at(zone, at);
    }
    return 0;
}
