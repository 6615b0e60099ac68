// The rules of POSIX TZ strings on arbitrary bytes, under AddressSanitizer and
// UndefinedBehaviorSanitizer: the parser, and for every string it accepts the offset and the next
// change at an instant the bytes give and at a few fixed ones, each checked against what must hold
// and against glibc's localtime_r. The bytes up to the first NUL are the string, the eight after
// it the instant. A crash, undefined behaviour, an unbounded loop (libFuzzer's -timeout) or a
// wrong answer stops the run with the input that caused it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "c_library_zone.h"
#include "zones/rules.h"

namespace {

// Stops the run, naming what failed; libFuzzer keeps the input.
void fail(const char *what, const char *tz, int64_t t, int64_t got, int64_t expected)
{
    fprintf(stderr, "rules_fuzz: %s for [%s] at %lld: %lld, expected %lld\n", what, tz, static_cast<long long>(t),
            static_cast<long long>(got), static_cast<long long>(expected));
    abort();
}

// 400 Gregorian years and one more, in seconds: no next change lies further ahead.
constexpr int64_t HORIZON = (146097 + 366) * int64_t{86400};

// What must hold at instant `t` whatever the C library says: the offset is one of the string's,
// and the next change is after t, within the horizon, and the first one.
void check_at(const tz_rules &rules, const char *tz, int64_t t)
{
    const int32_t offset = tz_offset_at(rules, t);
    if (offset != rules.standard && offset != rules.summer)
        fail("an offset of neither time", tz, t, offset, rules.standard);
    const int64_t next = tz_next_change(rules, t);
    if (next == TZ_NEVER)
        return;
    if (next <= t || next - t > HORIZON)
        fail("a next change out of bounds", tz, t, next, t);
    if (tz_offset_at(rules, next) == offset)
        fail("a next change that changes nothing", tz, t, next, offset);
    if (tz_offset_at(rules, next - 1) != offset)
        fail("a change before the next change", tz, next - 1, tz_offset_at(rules, next - 1), offset);
}

// Instants whose offset glibc's localtime_r gives by the string's rules: from 1970, since glibc
// puts the changes of every earlier year in 1970, to the year 3000, far beyond 2038.
bool c_library_reads(int64_t t)
{
    return t >= 0 && t < 32503680000;
}

void check_against_c_library(const tz_rules &rules, const char *tz, int64_t t)
{
    const c_library_zone zone(tz);
    const int64_t next = tz_next_change(rules, t);
    const int64_t fixed[] = {0, 951782400, 1806195600, 2147483648, 4133980800};
    for (const int64_t at : {fixed[0], fixed[1], fixed[2], fixed[3], fixed[4], t, next - 1, next}) {
        if (c_library_reads(at) && tz_offset_at(rules, at) != c_library_zone::west(at))
            fail("another offset than glibc's", tz, at, tz_offset_at(rules, at), c_library_zone::west(at));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const void *nul = memchr(data, '\0', size);
    const size_t length = nul != nullptr ? static_cast<const uint8_t *>(nul) - data : size;
    const std::string tz(reinterpret_cast<const char *>(data), length);
    uint64_t bits = 0;
    const size_t rest = nul != nullptr ? size - length - 1 : 0;
    memcpy(&bits, data + length + (nul != nullptr ? 1 : 0), rest < sizeof bits ? rest : sizeof bits);
    // Any instant the functions take, from the bits.
    const int64_t t = static_cast<int64_t>(bits % (2 * static_cast<uint64_t>(TZ_INSTANT_LIMIT))) - TZ_INSTANT_LIMIT;

    tz_rules rules{};
    if (!tz_parse(tz.c_str(), &rules))
        return 0;
    check_at(rules, tz.c_str(), t);
    check_at(rules, tz.c_str(), 1806195600);
    check_against_c_library(rules, tz.c_str(), c_library_reads(t) ? t : 1806195600);
    return 0;
}
