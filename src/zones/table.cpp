// Builds TZ from rows.inc at compile time, and checks at compile time every rule the rows must
// obey, so that a mistyped row stops the build instead of shipping. Like the rest of ktz it needs
// only the C library's headers, so that it builds against any C library with any C++ compiler.
#include "zones/rules.h"
#include "zones/zones.h"

namespace {

struct row {
    const char *country;
    const char *posix_tz;
    float offset;
    float dst_offset;
};

// Exists only while compiling: nothing at run time refers to it.
constexpr row ROWS[] = {
#include "zones/rows.inc"
};

// strcmp, usable in constant expressions: compares as unsigned char, as strcmp does.
constexpr int compare(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        const auto x = static_cast<unsigned char>(*a);
        const auto y = static_cast<unsigned char>(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == '\0')
            return 0;
    }
}

constexpr bool equal(const char *a, const char *b)
{
    return compare(a, b) == 0;
}

constexpr size_t ROW_COUNT = sizeof ROWS / sizeof ROWS[0];

// The texts of all rows in one pool. A POSIX TZ string that an earlier row carries is stored once;
// country names are all distinct, and none equals a POSIX TZ string (both checked below).
struct packed {
    tz_table table{};
    size_t used = 0;  // bytes the texts need, which may be more than the pool holds

    constexpr uint16_t append(const char *s)
    {
        const size_t at = used;
        for (size_t i = 0;; ++i) {
            if (at + i < TZ_TEXT_SIZE)
                table.text[at + i] = s[i];
            ++used;
            if (s[i] == '\0')
                break;
        }
        return static_cast<uint16_t>(at);
    }
};

// FNV-1a, which spreads the POSIX TZ strings over the slots of pack's search for duplicates.
constexpr uint32_t hash(const char *s)
{
    uint32_t h = 2166136261u;
    for (; *s != '\0'; ++s)
        h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
    return h;
}

// Finds the earlier row carrying each POSIX TZ string through a hash table of row numbers, so that
// the packing takes time in proportion to the rows, well within the compilers' limits on constant
// evaluation, where comparing each row with all before it did not.
constexpr size_t SLOTS = 1024;
static_assert(TZ_COUNT < SLOTS / 2, "the duplicate search needs a table at most half full");

constexpr packed pack()
{
    packed p;
    uint16_t first[SLOTS] = {};  // in each slot, a row carrying a string plus 1, or 0 for none
    for (size_t i = 0; i < TZ_COUNT; ++i) {
        const row &r = ROWS[i];
        tz_entry &e = p.table.rows[i];
        e = {p.append(r.country), 0, r.offset, r.dst_offset};
        size_t slot = hash(r.posix_tz) % SLOTS;
        while (first[slot] != 0 && !equal(ROWS[first[slot] - 1].posix_tz, r.posix_tz))
            slot = (slot + 1) % SLOTS;
        if (first[slot] == 0) {
            first[slot] = static_cast<uint16_t>(i + 1);
            e.posix_tz = p.append(r.posix_tz);
        } else {
            e.posix_tz = p.table.rows[first[slot] - 1].posix_tz;
        }
    }
    return p;
}

constexpr packed PACKED = pack();

// --- The rules of the rows -------------------------------------------------------------------

// The rows whose summer offset does not follow from their POSIX TZ string.
constexpr const char *SUMMER_EXCEPTIONS[] = {
    "America/Detroit",
    "America/Panama",
    "America/Phoenix",
    "Asia/Muscat",
};

constexpr bool is_summer_exception(const char *country)
{
    for (const char *name : SUMMER_EXCEPTIONS)
        if (equal(name, country))
            return true;
    return false;
}

constexpr bool rows_ascend()
{
    for (size_t i = 2; i < TZ_COUNT; ++i)
        if (compare(ROWS[i - 1].country, ROWS[i].country) >= 0)
            return false;
    return true;
}

// Looks each POSIX TZ string up among the country names by bisection, which the ascending order
// allows, so that the check stays within the compilers' limits on constant evaluation.
constexpr bool is_country(const char *s)
{
    if (equal(ROWS[0].country, s))
        return true;
    size_t low = 1;
    size_t high = TZ_COUNT;
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        const int order = compare(ROWS[mid].country, s);
        if (order == 0)
            return true;
        if (order < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return false;
}

constexpr bool names_differ_from_strings()
{
    for (const row &r : ROWS)
        if (is_country(r.posix_tz))
            return false;
    return true;
}

// A row stores its POSIX TZ string after its country name only where no earlier row carries it.
constexpr size_t distinct_strings()
{
    size_t n = 0;
    for (const tz_entry &e : PACKED.table)
        n += e.posix_tz > e.country ? 1 : 0;
    return n;
}

// Every string read whole by the parser that ktzd evaluates it with, into whole minutes, which is
// all the kernel's record holds.
constexpr bool strings_parse()
{
    for (const row &r : ROWS) {
        tz_rules rules{};
        if (!tz_parse_row(r.posix_tz, &rules) || rules.standard % 60 != 0 || rules.summer % 60 != 0)
            return false;
    }
    return true;
}

constexpr float in_hours(int32_t seconds)
{
    return static_cast<float>(seconds) / 3600.0f;
}

constexpr bool offsets_follow_strings()
{
    for (const row &r : ROWS) {
        tz_rules rules{};
        tz_parse_row(r.posix_tz, &rules);
        if (in_hours(rules.standard) != r.offset)
            return false;
        if ((in_hours(rules.summer) == r.dst_offset) == is_summer_exception(r.country))
            return false;
    }
    return true;
}

// A figure of zones.h against the rows': where they differ, the compiler names both, Rows the
// rows' own, and the line that names the figure.
template <size_t Rows, size_t Stated>
constexpr bool stated_as_the_rows_have_it()
{
    static_assert(Rows == Stated, "set the figure of zones.h that the line \"required from here\" names to Rows, "
                                  "the rows' own (docs/zones.md, \"Adding a zone\")");
    return true;
}

static_assert(stated_as_the_rows_have_it<ROW_COUNT, TZ_COUNT>(), "TZ_COUNT, the rows");
static_assert(equal(ROWS[0].country, "Default") && equal(ROWS[0].posix_tz, "UTC") && ROWS[0].offset == 0 &&
                  ROWS[0].dst_offset == 0,
              "row 0 must be Default, UTC, 0, 0");
static_assert(rows_ascend(), "rows after row 0 must stand in strictly ascending strcmp order");
static_assert(names_differ_from_strings(), "no country name may equal a POSIX TZ string");
static_assert(stated_as_the_rows_have_it<distinct_strings(), TZ_STRINGS>(),
              "TZ_STRINGS, the distinct POSIX TZ strings");
static_assert(strings_parse(), "each POSIX TZ string must be POSIX's, with whole minutes, and name "
                               "the changes of any summer time");
static_assert(offsets_follow_strings(),
              "each offset must be the one its POSIX TZ string writes; each summer offset must "
              "follow the string, except for the rows listed as exceptions, which must not");
static_assert(stated_as_the_rows_have_it<PACKED.used, TZ_TEXT_SIZE>(), "TZ_TEXT_SIZE, the table's distinct texts");
static_assert(TZ_TEXT_SIZE <= 0xFFFF, "text positions must fit tz_entry's 16-bit fields");

}  // namespace

constexpr tz_table TZ = PACKED.table;
