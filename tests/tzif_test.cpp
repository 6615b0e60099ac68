// Zone files as ktzd reads them: every one of this machine's against the C library's own reading
// of it, and files broken in every way a reader must survive.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "c_library_zone.h"
#include "tzif_writer.h"
#include "zones/tzif.h"

namespace {

constexpr int64_t HOUR = 3600;
constexpr int64_t FROM = 1767225600;   // 2026-01-01 00:00:00 UTC
constexpr int64_t UNTIL = 2240611200;  // 2041-01-01 00:00:00 UTC

const std::string ZONEINFO = "/usr/share/zoneinfo";
const std::string FIXTURES = KTZ_SOURCE_DIR "/tests/zones";

// The regular files under `dir`, links followed, each distinct content once, by the first path.
void distinct_files(const std::string &dir, std::set<std::string> *seen, std::vector<std::string> *paths)
{
    DIR *d = opendir(dir.c_str());
    while (const dirent *entry = d != nullptr ? readdir(d) : nullptr) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (name == "." || name == ".." || stat((dir + "/" + name).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            distinct_files(dir + "/" + name, seen, paths);
        else if (S_ISREG(st.st_mode) && seen->insert(file_bytes(dir + "/" + name)).second)
            paths->push_back(dir + "/" + name);
    }
    if (d != nullptr)
        closedir(d);
}

/// Reads BYTES into ZONE, which points into them: they must outlive it, hence no temporaries.
bool read_zone(const std::string &bytes, tz_zone *zone)
{
    return tzif_read(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), zone);
}
bool read_zone(const std::string &&bytes, tz_zone *zone) = delete;

// Whether the C library's reading of the file `bytes` is to be compared: musl's reader takes a
// file with leap seconds (tzdata's right/ zones) for UTC at every instant; glibc reads them all.
bool c_library_reads(const std::string &bytes)
{
#ifdef __GLIBC__
    static_cast<void>(bytes);
    return true;
#else
    const auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const uint32_t leap_seconds =
        bytes.size() >= 44 ? (uint32_t{at(28)} << 24 | at(29) << 16 | at(30) << 8 | at(31)) : 0;
    return leap_seconds == 0;
#endif
}

// The files are shared among this many tests, which CTest runs side by side.
constexpr int SHARDS = 16;

class ZoneFilesHere : public ::testing::TestWithParam<int> {};

// Every zone file of the machine's tzdata (Debian's /usr/share/zoneinfo), each distinct one once:
// the offset in force at every hour from 2026 to 2040 and at each change, a second either side,
// the C library's reading of the file; every change ktzd names, one for the C library. Under an
// emulator, every six days, an hour and a second, which reaches every time of day, instead of
// every hour. Every file that is no zone file (zone.tab, tzdata.zi) is refused. Under musl, the
// files with leap seconds are glibc's alone to check against.
TEST_P(ZoneFilesHere, GiveTheCLibrarysOffsetAndChanges)
{
    std::set<std::string> seen;
    std::vector<std::string> paths;
    distinct_files(ZONEINFO, &seen, &paths);
    ASSERT_GT(paths.size(), 300u) << "no tzdata in " << ZONEINFO;
    const int64_t step = std::string(KTZ_EMULATOR).empty() ? HOUR : 6 * 24 * HOUR + HOUR + 1;
    int disagreements = 0;
    for (size_t i = static_cast<size_t>(GetParam()); i < paths.size(); i += SHARDS) {
        const std::string &path = paths[i];
        const std::string bytes = file_bytes(path);
        tz_zone zone{};
        const bool read = read_zone(bytes, &zone);
        EXPECT_EQ(read, bytes.compare(0, 4, "TZif") == 0) << path;
        if (!read || !c_library_reads(bytes))
            continue;
        const c_library_zone oracle((":" + path).c_str());
        const auto differs = [&](int64_t t) {
            if (tz_zone_offset_at(zone, t) == c_library_zone::west(t))
                return false;
            if (++disagreements <= 20)
                ADD_FAILURE() << path << " at " << t << ": " << tz_zone_offset_at(zone, t) << ", the C library's "
                              << c_library_zone::west(t);
            return true;
        };
        for (int64_t t = FROM; t < UNTIL; t += step) {
            if (differs(t))
                break;
        }
        for (int64_t at = tz_zone_next_change(zone, FROM); at < UNTIL; at = tz_zone_next_change(zone, at)) {
            if (differs(at - 1) || differs(at) || differs(at + 1))
                break;
            if (c_library_zone::west(at - 1) == c_library_zone::west(at) && ++disagreements <= 20)
                ADD_FAILURE() << path << ": a change at " << at << " that the C library does not make";
        }
    }
    EXPECT_EQ(disagreements, 0);
}

INSTANTIATE_TEST_SUITE_P(Shard, ZoneFilesHere, ::testing::Range(0, SHARDS));

// Morocco: its file lists the changes of Ramadan one by one until 2087, then its footer, <+01>-1.
TEST(ZoneFiles, FollowTheTransitionsThenTheFooter)
{
    tz_zone zone{};
    const std::string casablanca = file_bytes(FIXTURES + "/Africa/Casablanca");
    ASSERT_TRUE(read_zone(casablanca, &zone));
    EXPECT_EQ(std::string(zone.footer, zone.footer_length), "<+01>-1");
    const int64_t ramadan_2026 = 1771120800;  // 2026-02-15 02:00:00 UTC, to +00
    EXPECT_EQ(tz_zone_next_change(zone, FROM), ramadan_2026);
    EXPECT_EQ(tz_zone_offset_at(zone, ramadan_2026 - 1), -HOUR);
    EXPECT_EQ(tz_zone_offset_at(zone, ramadan_2026), 0);
    const int64_t year_3000 = 32503680000;
    EXPECT_EQ(tz_zone_offset_at(zone, year_3000), -HOUR) << "the footer's, long past the last transition";
    EXPECT_EQ(tz_zone_next_change(zone, year_3000), TZ_NEVER);

    const std::string utc = file_bytes(FIXTURES + "/Etc/UTC");
    ASSERT_TRUE(read_zone(utc, &zone));
    EXPECT_EQ(zone.count, 0u);
    EXPECT_EQ(tz_zone_offset_at(zone, FROM), 0);
    EXPECT_EQ(tz_zone_next_change(zone, FROM), TZ_NEVER);
}

// The cases real files rarely show: before the first transition, the first type; a transition
// that changes only the abbreviation is no change; where the footer takes over at the last
// transition with another offset than its type's, that is a change; with an empty footer, or in
// version 1, the last type holds for ever; with no transitions, the footer holds throughout.
TEST(ZoneFiles, ReadTheEdgesAsGlibcDoes)
{
    tzif_contents contents;
    contents.types = {{3600, 0, 0}, {7200, 1, 4}, {7200, 1, 9}};
    contents.abbreviations = std::string("CET\0CEST\0CEMT", 13);
    contents.transitions = {{1000, 1}, {2000, 2}, {3000, 0}, {4000, 1}};
    contents.footer = "<+03>-3";
    tz_zone zone{};
    const std::string file = tzif_bytes(contents);
    ASSERT_TRUE(read_zone(file, &zone));
    EXPECT_EQ(tz_zone_offset_at(zone, 999), -3600) << "the first type, before the first transition";
    EXPECT_EQ(tz_zone_next_change(zone, 0), 1000);
    EXPECT_EQ(tz_zone_next_change(zone, 1000), 3000) << "CEST to CEMT is no change of offset";
    EXPECT_EQ(tz_zone_offset_at(zone, 3999), -3600);
    EXPECT_EQ(tz_zone_next_change(zone, 3000), 4000);
    EXPECT_EQ(tz_zone_offset_at(zone, 4000), -3 * HOUR) << "the footer, from the last transition on";
    EXPECT_EQ(tz_zone_next_change(zone, 4000), TZ_NEVER);

    contents.footer = "";
    const std::string without_rules = tzif_bytes(contents);
    ASSERT_TRUE(read_zone(without_rules, &zone));
    EXPECT_FALSE(zone.has_rules);
    EXPECT_EQ(tz_zone_offset_at(zone, 5000), -7200) << "no footer: the last type for ever";
    contents.version = '\0';
    const std::string version_1 = tzif_bytes(contents);
    ASSERT_TRUE(read_zone(version_1, &zone));
    EXPECT_EQ(zone.width, 4u);
    EXPECT_EQ(tz_zone_offset_at(zone, 5000), -7200);
    EXPECT_EQ(tz_zone_next_change(zone, 3500), 4000);

    contents = {};
    contents.footer = "CET-1CEST,M3.5.0,M10.5.0/3";
    const std::string without_transitions = tzif_bytes(contents);
    ASSERT_TRUE(read_zone(without_transitions, &zone));
    EXPECT_EQ(tz_zone_offset_at(zone, 1806195600), -2 * HOUR) << "the footer throughout";
    EXPECT_EQ(tz_zone_next_change(zone, FROM), 1774746000);  // 2026-03-29 01:00:00 UTC

    // Offsets the record cannot hold, from an instant on: the past ones are no matter.
    contents = {};
    contents.types = {{-(15 * 3600 + 60), 0, 0}, {3600, 0, 0}};
    contents.transitions = {{1000, 1}};
    contents.footer = "CET-1";
    const std::string out_of_range_in_the_past = tzif_bytes(contents);
    ASSERT_TRUE(read_zone(out_of_range_in_the_past, &zone));
    EXPECT_FALSE(tz_zone_within(zone, 999, 15 * 3600 + 59));
    EXPECT_TRUE(tz_zone_within(zone, 1000, 15 * 3600 + 59));
    contents.footer = "ABC-15:01";
    const std::string out_of_range_from_then_on = tzif_bytes(contents);
    ASSERT_TRUE(read_zone(out_of_range_from_then_on, &zone));
    EXPECT_FALSE(tz_zone_within(zone, 1000, 15 * 3600 + 59));
}

// What ktzd never reads is not held against a file: an abbreviation without its NUL, and bytes
// after the footer's line break, where a later version of the format may add data. The zone is
// read all the same.
TEST(ZoneFiles, TolerateWhatTheyNeverRead)
{
    tzif_contents contents;
    contents.types = {{3600, 0, 0}, {7200, 1, 4}};
    contents.abbreviations = std::string("CET\0CEST", 8);  // the last without its NUL
    contents.transitions = {{1000, 1}, {2000, 0}};
    contents.footer = "CET-1CEST,M3.5.0,M10.5.0/3";
    for (const std::string &after : {std::string(), std::string("more data\n", 10), std::string(1, '\0')}) {
        SCOPED_TRACE(after);
        tz_zone zone{};
        const std::string bytes = tzif_bytes(contents) + after;  // the zone points into them
        ASSERT_TRUE(read_zone(bytes, &zone));
        EXPECT_EQ(tz_zone_offset_at(zone, 1500), -7200);
        EXPECT_EQ(tz_zone_offset_at(zone, 2500), -3600);
        EXPECT_EQ(std::string(zone.footer, zone.footer_length), contents.footer);
    }
}

// A file broken anywhere is no zone: every byte cut short, every count past the data or too big,
// an index out of range, the transitions out of order, a footer that is not POSIX's.
TEST(ZoneFiles, RefuseEveryBrokenFile)
{
    const std::string berlin = file_bytes(FIXTURES + "/Europe/Berlin");
    tz_zone zone{};
    ASSERT_TRUE(read_zone(berlin, &zone));
    for (size_t length = 0; length < berlin.size(); ++length) {
        const std::string cut = berlin.substr(0, length);
        EXPECT_FALSE(read_zone(cut, &zone)) << "cut to " << length << " bytes";
    }

    tzif_contents contents;
    contents.types = {{3600, 0, 0}, {7200, 1, 4}};
    contents.abbreviations = std::string("CET\0CEST", 8);
    contents.transitions = {{1000, 1}, {2000, 0}};
    contents.footer = "CET-1CEST,M3.5.0,M10.5.0/3";
    const std::string good = tzif_bytes(contents);
    ASSERT_TRUE(read_zone(good, &zone));
    const size_t second = tzif_second_header(good);
    const size_t data = second + 44;  // the 64-bit transitions
    struct broken {
        const char *what;
        std::string bytes;
    };
    std::vector<broken> cases;
    const auto with = [&](const char *what, size_t at, const std::string &replacement) {
        std::string b = good;
        b.replace(at, replacement.size(), replacement);
        cases.push_back({what, b});
    };
    const auto with_count = [&](const char *what, size_t at, uint32_t value) {
        std::string b = good;
        tzif_set_count(b, at, value);
        cases.push_back({what, b});
    };
    with("another magic", 0, "TZiF");
    with("version 1 beside a footer", 4, std::string(1, '1'));
    with("second header's version another", second + 4, "3");
    with_count("transitions past the data", second + 32, 1000000);
    with_count("transitions past 32 bits of bytes", second + 32, 0xffffffffu);
    with_count("no types", second + 36, 0);
    with_count("257 types", second + 36, 257);
    with_count("no abbreviations", second + 40, 0);
    with_count("UT indicators for other than every type", second + 20, 1);
    with_count("leap seconds past the data", second + 28, 0x10000000u);
    with("transitions out of order", data, std::string("\0\0\0\0\0\0\x0b\xb8", 8));
    with("a transition past the instants' range", data + 8, std::string("\x7f\0\0\0\0\0\0\0", 8));
    with("a type index out of range", data + 16, std::string(1, '\x02'));
    with("an offset of -2^31", data + 18, std::string("\x80\0\0\0", 4));
    with("summer time neither 0 nor 1", data + 22, std::string(1, '\x02'));
    with("an abbreviation index out of range", data + 23, std::string(1, '\x09'));
    std::string b = good;
    b.replace(b.size() - contents.footer.size() - 2, 1, "x");
    cases.push_back({"no line break before the footer", b});
    b = good;
    b.pop_back();
    cases.push_back({"no line break after the footer", b});
    for (const std::string &footer :
         {std::string("CET"), std::string("CET-1CEST"), std::string("CET-1CEST,M13.5.0,M10.5.0"),
          std::string("CET-1\0", 6), std::string("x")}) {
        tzif_contents s = contents;
        s.footer = footer;
        cases.push_back({"a footer that is not POSIX's", tzif_bytes(s)});
    }
    tzif_contents s = contents;
    s.footer = "<" + std::string(300, 'A') + ">-1";
    cases.push_back({"a footer longer than any", tzif_bytes(s)});
    for (const broken &c : cases) {
        tz_zone untouched{};
        untouched.count = 77;
        EXPECT_FALSE(read_zone(c.bytes, &untouched)) << c.what;
        EXPECT_EQ(untouched.count, 77u) << c.what << ": the zone changed";
    }
}

}  // namespace
