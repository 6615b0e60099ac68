// tzdata-drift: the zone table against the IANA time zone database, as what each program writes:
// ktz set's standard offset against the zone file's, and ktzd's offset in force, evaluated by
// ktzd's own code from the row, or from tzdata's string where ktzd follows that instead
// (src/zones/tzdata.inc), against the C library's reading of the zone file at every quarter hour
// of a span of years; and the zones of the database's zone1970.tab that the table lacks. For each
// zone that drifts, the first row that gives the database's offsets over the whole span stands
// in, and for ktzd the zone file's own POSIX TZ string, where it gives them. With --rules, the
// strings ktzd follows instead, as tzdata.inc holds them. Statuses as diff's: 0 nothing drifts,
// 1 drift listed, 2 trouble. See docs/zones.md.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zones/rules.h"
#include "zones/zones.h"

namespace {

constexpr int64_t QUARTER_HOUR = 15 * 60;

const char USAGE[] = "usage: tzdata-drift [--from YEAR] [--years N] [--markdown | --rules] [ZONEINFO_DIR]\n";

// A zone of the table that the database has, or one of its zone1970.tab that the table lacks, and
// what the database gives for it.
struct zone {
    const tz_entry *row;  // nullptr for a zone the table lacks
    std::string name;     // as tzdata spells it
    std::string file;
    std::string posix_tz;          // the zone file's POSIX TZ string, for its rules of today
    int32_t standard;              // the zone file's standard offset, seconds west
    std::vector<int32_t> offsets;  // the C library's offset at each quarter hour of the span
};

// What drifts of one zone.
struct drift {
    const zone *z;
    bool standard;                // ktz set writes another offset than the database's standard one, or none
    long own;                     // quarter hours of the span in which the row's own rules give another offset
    long quarters;                // quarter hours of the span in which ktzd writes another offset
    int64_t first;                // the first of them
    const tz_entry *set_with;     // the first row whose standard offset is the database's, or nullptr
    const tz_entry *follow_with;  // the first row that gives the database's offsets throughout
    bool string_follows;          // ktzd, given the zone file's POSIX TZ string, gives them throughout
};

int64_t year_start(int year)
{
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mday = 1;
    return static_cast<int64_t>(timegm(&tm));
}

// The POSIX TZ string that ends a zone file of format version 2 or later, or "".
std::string footer(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "";
    char head[5] = {};
    const bool tzif = fread(head, 1, 5, f) == 5 && memcmp(head, "TZif", 4) == 0 && head[4] != '\0';
    std::string last;
    if (tzif && fseek(f, -1, SEEK_END) == 0) {
        // Back from the final line break to the one before it.
        for (long at = ftell(f) - 1; at >= 0; --at) {
            fseek(f, at, SEEK_SET);
            const int c = fgetc(f);
            if (c == '\n')
                break;
            last.insert(last.begin(), static_cast<char>(c));
        }
    }
    fclose(f);
    return last;
}

// The C library's offset, seconds west, at each quarter hour from `from` on.
std::vector<int32_t> c_library_offsets(const std::string &path, int64_t from, size_t count)
{
    const std::string tz = ":" + path;
    setenv("TZ", tz.c_str(), 1);
    tzset();
    std::vector<int32_t> offsets(count);
    for (size_t i = 0; i < count; ++i) {
        const auto t = static_cast<time_t>(from + static_cast<int64_t>(i) * QUARTER_HOUR);
        struct tm tm {};
        localtime_r(&t, &tm);
        offsets[i] = static_cast<int32_t>(-tm.tm_gmtoff);
    }
    return offsets;
}

tz_rules rules_of(const tz_entry &row)
{
    tz_rules rules{};
    tz_parse_row(tz_text(row.posix_tz), &rules);  // the build parsed every row
    return rules;
}

// The rules ktzd follows for zone `z`: tzdata's string where tzdata.inc has one, else the row's;
// none, for a zone ktzd does not know.
bool ktzd_rules(const zone &z, tz_rules *rules)
{
    const char *tzdata = tzdata_rules(z.name.c_str());
    if (tzdata != nullptr)
        return tz_parse(tzdata, rules);
    if (z.row == nullptr)
        return false;
    *rules = rules_of(*z.row);
    return true;
}

// The quarter hours of the span in which `rules` give another offset than `offsets`, and the
// first of them into *first.
long wrong_quarters(const tz_rules &rules, const std::vector<int32_t> &offsets, int64_t from, int64_t *first)
{
    long n = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
        const int64_t t = from + static_cast<int64_t>(i) * QUARTER_HOUR;
        if (tz_offset_at(rules, t) != offsets[i] && n++ == 0)
            *first = t;
    }
    return n;
}

// Whether ktzd, following `rules`, gives `offsets` at every quarter hour from `from` on.
bool follows(const tz_rules &rules, const std::vector<int32_t> &offsets, int64_t from)
{
    size_t i = 0;
    while (i < offsets.size() && tz_offset_at(rules, from + static_cast<int64_t>(i) * QUARTER_HOUR) == offsets[i])
        ++i;
    return i == offsets.size();
}

// The first row that ktzd follows to the database's offsets at every quarter hour from `from` on.
const tz_entry *follows_throughout(const std::vector<int32_t> &offsets, int64_t from)
{
    for (const tz_entry &row : TZ) {
        if (follows(rules_of(row), offsets, from))
            return &row;
    }
    return nullptr;
}

const tz_entry *standard_of(int32_t standard)
{
    for (const tz_entry &row : TZ) {
        if (rules_of(row).standard == standard)
            return &row;
    }
    return nullptr;
}

std::string utc(int64_t t)
{
    const tz_civil c = tz_utc(t);
    char text[32];
    snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
             c.hour, c.minute, c.second);
    return text;
}

std::string hours(int32_t seconds_west)
{
    char text[16];
    snprintf(text, sizeof text, "%.2f", seconds_west / 3600.0);
    return text;
}

// The tzdata release that the directory's tzdata.zi names, or "an unknown tzdata release".
std::string version_of(const std::string &dir)
{
    char line[64] = {};
    FILE *f = fopen((dir + "/tzdata.zi").c_str(), "r");
    const bool read = f != nullptr && fgets(line, sizeof line, f) != nullptr;
    if (f != nullptr)
        fclose(f);
    char version[32];
    if (read && sscanf(line, "# version %31s", version) == 1)
        return std::string("tzdata ") + version;
    return "an unknown tzdata release";
}

// A drift's cells, in the listings' columns; `blank` where a cell does not apply, and a POSIX TZ
// string between `quote`s.
std::vector<std::string> cells_of(const drift &d, const char *blank, const std::string &quote)
{
    const tz_entry *row = d.z->row;
    char wrong[32];
    snprintf(wrong, sizeof wrong, "%.2f", static_cast<double>(d.quarters) / 4);
    return {row != nullptr ? tz_text(row->country) : d.z->name,
            row != nullptr ? hours(rules_of(*row).standard) : "none",
            hours(d.z->standard),
            !d.standard             ? blank
            : d.set_with != nullptr ? tz_text(d.set_with->country)
                                    : "none",
            wrong,
            d.quarters == 0 ? blank : utc(d.first),
            d.quarters == 0            ? blank
            : d.follow_with != nullptr ? tz_text(d.follow_with->country)
                                       : "none",
            d.quarters == 0    ? blank
            : d.string_follows ? quote + d.z->posix_tz + quote
                               : "none"};
}

// One line: `open`, the cells parted by `between`, `close`.
void print_line(const std::vector<std::string> &cells, const char *open, const char *between, const char *close)
{
    fputs(open, stdout);
    for (size_t i = 0; i < cells.size(); ++i)
        printf("%s%s", i == 0 ? "" : between, cells[i].c_str());
    puts(close);
}

void print_tsv(const std::vector<drift> &drifts)
{
    printf("# zone\tktz set: table\tdatabase\tstand-in\tktzd: hours wrong\tfirst wrong (UTC)\tstand-in\t"
           "ktzd instead\n");
    for (const drift &d : drifts)
        print_line(cells_of(d, "-", ""), "", "\t", "");
}

// The page docs/drift.md; `own` rows whose own rules give another offset, listed or not.
void print_markdown(const std::vector<drift> &drifts, size_t own, const std::string &dir, int from, int years)
{
    size_t set = 0, follow = 0, lacking = 0;
    for (const drift &d : drifts) {
        set += d.standard && d.z->row != nullptr ? 1 : 0;
        follow += d.quarters > 0 ? 1 : 0;
        lacking += d.z->row == nullptr ? 1 : 0;
    }
    printf("# Drift from the time zone database\n\n");
    printf("Written by `tools/tzdata-drift --markdown` from %s (`%s`), over %d to %d: do not edit.\n\n",
           version_of(dir).c_str(), dir.c_str(), from, from + years - 1);
    printf("Of the table's zones, %zu write another standard offset with `ktz set` than the database\n"
           "gives. By the table's rules, %zu would give another offset in force at some quarter hour of\n"
           "those years; where there is no zone file, `ktzd` follows the database's string for those\n"
           "instead (`src/zones/tzdata.inc`, docs/zones.md), and %zu still give another offset with it:\n"
           "those whose rules no POSIX TZ string holds. %zu zones of the database's `zone1970.tab` are\n"
           "not in the table (\"none\" in its column): `ktz` does not know them, `ktzd` by\n"
           "`tzdata.inc`. Offsets are hours west of UTC, as ktz prints them. A stand-in is the first\n"
           "zone of the table that gives the database's offsets throughout: set it instead. \"none\":\n"
           "no zone does. The last column is the zone file's own POSIX TZ string, where it gives the\n"
           "database's offsets throughout.\n\n",
           set, own, follow, lacking);
    printf("| zone | `ktz set`: table | database | stand-in | `ktzd`: hours wrong | first wrong (UTC) | stand-in | "
           "`ktzd` instead |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    for (const drift &d : drifts)
        print_line(cells_of(d, "", "`"), "| ", " | ", " |");
}

// `country` as tzdata spells it, an underscore for each blank.
std::string spelled(const char *country)
{
    std::string name = country;
    for (char &c : name)
        c = c == ' ' ? '_' : c;
    return name;
}

// The zones that DIR/zone1970.tab names, if it has one.
std::vector<std::string> zone1970(const std::string &dir)
{
    std::vector<std::string> names;
    FILE *f = fopen((dir + "/zone1970.tab").c_str(), "r");
    char line[1024];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        char codes[64], where[64], name[256];
        if (line[0] != '#' && sscanf(line, "%63s %63s %255s", codes, where, name) == 3)
            names.emplace_back(name);
    }
    if (f != nullptr)
        fclose(f);
    std::sort(names.begin(), names.end());
    return names;
}

// Adds zone `name` of the database (of `row` of the table, if not nullptr), where DIR has its zone
// file with a POSIX TZ string, with the C library's offsets over the span: whether it could.
bool add_zone(const tz_entry *row, const std::string &name, const std::string &dir, int64_t start, size_t count,
              std::vector<zone> *zones)
{
    const std::string file = dir + "/" + name;
    tz_rules db{};
    const std::string tz = footer(file);
    if (tz.empty() || !tz_parse(tz.c_str(), &db))
        return false;
    // Europe/Dublin writes Irish Standard Time as standard and winter as negative summer time;
    // its winter offset is compared, as the table keeps its neighbours'.
    const int32_t standard = db.has_summer && db.summer > db.standard ? db.summer : db.standard;
    zones->push_back({row, name, file, tz, standard, c_library_offsets(file, start, count)});
    return true;
}

// src/zones/tzdata.inc: tzdata's string for each row whose own rules give another offset, and for
// each zone the table lacks, in strcmp order of the zone as tzdata spells it.
void print_rules(const std::vector<drift> &drifts, const std::string &dir, int from, int years)
{
    std::vector<const zone *> listed;
    for (const drift &d : drifts) {
        if (d.own > 0 || d.z->row == nullptr)
            listed.push_back(d.z);
    }
    std::sort(listed.begin(), listed.end(), [](const zone *a, const zone *b) { return a->name < b->name; });
    printf("// Written by `tools/tzdata-drift --rules >src/zones/tzdata.inc` from %s (`%s`),\n"
           "// over %d to %d: do not edit.\n",
           version_of(dir).c_str(), dir.c_str(), from, from + years - 1);
    printf("// Pairs of texts, each NUL-ended: a zone as tzdata spells it and tzdata's POSIX TZ string for\n"
           "// it, for each row of the table whose own rules give another offset at some quarter hour of\n"
           "// those years, and each zone of tzdata's zone1970.tab that the table lacks. ktzd follows them\n"
           "// where there is no zone file (docs/zones.md).\n");
    for (const zone *z : listed)
        printf("\"%s\\0\" \"%s\\0\"\n", z->name.c_str(), z->posix_tz.c_str());
}

}  // namespace

int main(int argc, char *argv[])
{
    int from = 0;
    int years = 3;
    bool markdown = false;
    bool rules_only = false;
    std::string dir = "/usr/share/zoneinfo";
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--from") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 1970) {
            from = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--years") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0) {
            years = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--markdown") == 0 && !rules_only) {
            markdown = true;
        } else if (strcmp(argv[i], "--rules") == 0 && !markdown) {
            rules_only = true;
        } else if (argv[i][0] != '-' && i == argc - 1) {
            dir = argv[i];
        } else {
            fputs(USAGE, stderr);
            return 2;
        }
    }
    if (from == 0) {
        const time_t now = time(nullptr);
        struct tm tm {};
        gmtime_r(&now, &tm);
        from = tm.tm_year + 1900;
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "tzdata-drift: %s: not a directory\n", dir.c_str());
        return 2;
    }

    // Each zone the database has; those it lacks are named once.
    const int64_t start = year_start(from);
    const auto count = static_cast<size_t>((year_start(from + years) - start) / QUARTER_HOUR);
    std::vector<zone> zones;
    std::string lacking;
    size_t lacked = 0;
    for (const tz_entry &row : TZ) {
        if (&row == &TZ[0])
            continue;  // Default: the table's own name for UTC
        if (!add_zone(&row, spelled(tz_text(row.country)), dir, start, count, &zones))
            lacking += std::string(lacked++ == 0 ? "" : ", ") + tz_text(row.country);
    }
    if (zones.empty()) {
        fprintf(stderr, "tzdata-drift: %s holds no zone file of the table's zones\n", dir.c_str());
        return 2;
    }
    if (lacked > 0)
        fprintf(stderr, "tzdata-drift: %zu zones not in %s: %s\n", lacked, dir.c_str(), lacking.c_str());
    for (const std::string &name : zone1970(dir)) {
        if (match_zone(name.c_str()) == nullptr && match_zone_tzdata(name.c_str()) == nullptr)
            add_zone(nullptr, name, dir, start, count, &zones);
    }

    std::vector<drift> drifts;
    size_t own = 0;
    for (const zone &z : zones) {
        drift d{&z, z.row == nullptr, 0, 0, 0, nullptr, nullptr, false};
        int64_t own_first = 0;
        if (z.row != nullptr) {
            const tz_rules rules = rules_of(*z.row);
            d.standard = rules.standard != z.standard;
            d.own = wrong_quarters(rules, z.offsets, start, &own_first);
            own += d.own > 0 ? 1 : 0;
        }
        tz_rules followed{};
        d.quarters =
            ktzd_rules(z, &followed) ? wrong_quarters(followed, z.offsets, start, &d.first) : static_cast<long>(count);
        if (d.quarters == static_cast<long>(count))
            d.first = start;
        if (!d.standard && d.quarters == 0 && (!rules_only || d.own == 0))
            continue;
        d.set_with = d.standard ? standard_of(z.standard) : nullptr;
        d.follow_with = d.quarters > 0 ? follows_throughout(z.offsets, start) : nullptr;
        tz_rules own{};
        d.string_follows = tz_parse(z.posix_tz.c_str(), &own) && follows(own, z.offsets, start);
        drifts.push_back(d);
    }
    if (rules_only)
        print_rules(drifts, dir, from, years);
    else if (markdown)
        print_markdown(drifts, own, dir, from, years);
    else
        print_tsv(drifts);
    if (fflush(stdout) != 0 || ferror(stdout) != 0) {
        fprintf(stderr, "tzdata-drift: standard output: %s\n", strerror(errno));
        return 2;
    }
    return drifts.empty() ? 0 : 1;
}
