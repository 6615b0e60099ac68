// Where ktzd's zone comes from, against the fake kernel: a zone file before the table, tzdata's
// names and rules, any POSIX TZ string, and what is none.
#include "follow_fixture.h"

namespace {

// Beside the table's texts, ktzd takes a country name as tzdata spells it, and any POSIX TZ
// string, named twice in its line; nothing else, not even a string that is almost POSIX.
TEST_F(Follow, FindsTzdataNamesAndAnyPosixString)
{
    struct found {
        const char *zone;
        const char *out;
        int minutes;  // 0: refused
    };
    const std::string hundred = std::string(100, 'A') + "-1" + std::string(100, 'B') + ",M3.5.0,M10.5.0/3";
    const std::string hundred_line = "Set " + hundred + ", " + hundred + ", offset = -1.00\n";
    const found cases[] = {
        {hundred.c_str(), hundred_line.c_str(), -60},
        {"America/New_York", "Set America/New York, EST5EDT,M3.2.0,M11.1.0, offset = 5.00\n", 300},
        {"America/Argentina/Buenos_Aires", "Set America/Argentina/Buenos Aires, ART3, offset = 3.00\n", 180},
        {"ABC-3:17", "Set ABC-3:17, ABC-3:17, offset = -3.28\n", -197},
        {"<+0545>-5:45", "Set <+0545>-5:45, <+0545>-5:45, offset = -5.75\n", -345},
        {"America/New_york", "", 0},
        {"America/New__York", "", 0},
        {"Nowhere/Zone", "", 0},
        {"CET-1CEST,M13.5.0,M10.5.0/3", "", 0},
        // Absurd but well-formed: what the record can hold is followed, the rest refused.
        {"ABC-25", "", 0},
        {"ABC-15:00:59", "Set ABC-15:00:59, ABC-15:00:59, offset = -15.02\n", -900},
        {"ABC-15:01", "", 0},
        {"ABC-14DEF-15:01,M3.5.0/167,M10.5.0/-167", "", 0},
        {"ABC-14DEF,M3.5.0/167,M10.5.0/-167",
         "Set ABC-14DEF,M3.5.0/167,M10.5.0/-167, ABC-14DEF,M3.5.0/167,"
         "M10.5.0/-167, offset = -14.00\n",
         -840},
    };
    for (const found &f : cases) {
        SCOPED_TRACE(f.zone);
        fake_kernel = {};
        fake_kernel.record = {1, 0};
        fake_kernel.clock = WINTER_2026;
        fake_kernel.events = {{WINTER_2026 + 1, true, 0}};
        const captured c = follow(f.zone, options(true, -1));
        EXPECT_EQ(c.out, f.out);
        if (f.minutes == 0) {
            EXPECT_EQ(c.status, UNKNOWN_ZONE_STATUS);
            EXPECT_EQ(c.err, std::string("Unknown timezone or country name: ") + f.zone + "\n");
            EXPECT_TRUE(fake_kernel.calls.empty());
        } else {
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(fake_kernel.record.tz_minuteswest, f.minutes);
        }
    }
}

TEST_F(Follow, RefusesAZoneNotInTheTableAndLeavesTheKernelAlone)
{
    fake_kernel.record = {60, 1};
    const captured c = follow("Europe/berlin");
    EXPECT_EQ(c.status, UNKNOWN_ZONE_STATUS);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "Unknown timezone or country name: Europe/berlin\n");
    EXPECT_TRUE(fake_kernel.calls.empty());
    EXPECT_EQ(fake_kernel.dropped.calls, -1);
}

// A zone file wins over the table: a name's under the zoneinfo directory, a path, or for none
// the system's own; its line names the file, its footer and the offset in force, and the file is
// watched.
TEST_F(Follow, FollowsAZoneFileBeforeTheTable)
{
    struct zone_case {
        const char *zone;
        const char *path;
    };
    const zone_case cases[] = {
        {"Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin"},
        {"/tmp/zone", "/tmp/zone"},
        {nullptr, "/etc/localtime"},
        {"", "/etc/localtime"},
    };
    for (const zone_case &z : cases) {
        SCOPED_TRACE(z.path);
        fake_kernel = {};
        fake_kernel.files[z.path] = BERLIN_FILE;
        fake_kernel.clock = SUMMER_2027;
        fake_kernel.events = {{SUMMER_2027 + 1, true, 0}};
        const captured c = follow(z.zone, options(true, -1));
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.out, std::string("Set ") + z.path + ", CET-1CEST,M3.5.0,M10.5.0/3, offset = -2.00\n");
        EXPECT_EQ(c.err, "tz_minuteswest set to -120, next change at 2027-10-31 01:00:00 UTC\n");
        EXPECT_EQ(fake_kernel.watched, std::vector<std::string>{z.path});
    }
    // In the background too, a zone file that never changes leaves a follower, to follow the file.
    fake_kernel = {};
    fake_kernel.files["/etc/localtime"] = UTC_FILE;
    fake_kernel.clock = WINTER_2026;
    fake_kernel.events = {{WINTER_2026 + 1, true, 0}};
    EXPECT_EQ(follow(nullptr).status, 0);
    EXPECT_EQ(fake_kernel.detached.calls, 0);
}

// Where tzdata's rules of today are no longer the table's row's, the row's name follows them, said
// (Mexico has kept no summer time since 2022); a zone tzdata names that the table lacks is found
// too. A POSIX TZ string given is followed as given, even a row's own.
TEST_F(Follow, FollowsTzdatasRulesWhereTheTablesAreStale)
{
    struct zone_case {
        const char *zone;
        const char *out;
        const char *err;
        int minutes;  // in the summer of 2027
    };
    const zone_case cases[] = {
        {"America/Mexico City", "Set America/Mexico City, CST6, offset = 6.00\n",
         "Following tzdata's rules for America/Mexico City, which are no longer the table's: CST6\n", 360},
        {"America/Mexico_City", "Set America/Mexico City, CST6, offset = 6.00\n",
         "Following tzdata's rules for America/Mexico City, which are no longer the table's: CST6\n", 360},
        {"Europe/Kyiv", "Set Europe/Kyiv, EET-2EEST,M3.5.0/3,M10.5.0/4, offset = -2.00\n", "", -180},
        {"CST6CDT,M4.1.0,M10.5.0", "Set America/Bahia Banderas, CST6CDT,M4.1.0,M10.5.0, offset = 6.00\n", "", 300},
    };
    for (const zone_case &z : cases) {
        SCOPED_TRACE(z.zone);
        fake_kernel = {};
        fake_kernel.clock = SUMMER_2027;
        fake_kernel.events = {{SUMMER_2027 + 1, true, 0}};
        const captured c = follow(z.zone, options(true, -1));
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.out, z.out);
        EXPECT_EQ(c.err.substr(0, c.err.find("tz_minuteswest")), z.err);
        EXPECT_EQ(fake_kernel.record.tz_minuteswest, z.minutes);
        EXPECT_TRUE(fake_kernel.watched.empty());
    }
}

// A file that is no zone file, or that cannot be read where a path names it, is no zone, the
// kernel untouched; so is a name with a component "..", which is not even read.
TEST_F(Follow, RefusesWhatIsNoZoneFile)
{
    struct refusal {
        const char *zone;
        const char *path;  // a file there, or none
        std::string bytes;
        const char *err;
    };
    const refusal refusals[] = {
        {"zone.tab", "/usr/share/zoneinfo/zone.tab", "# tzdb timezone descriptions\n",
         "Unknown timezone or country name: zone.tab\n"},
        {"Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin", BERLIN_FILE.substr(0, 100),
         "Unknown timezone or country name: Europe/Berlin\n"},
        {"/etc/passwd", "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n",
         "Unknown timezone or country name: /etc/passwd\n"},
        {nullptr, nullptr, "", "Failed to read zone file /etc/localtime: No such file or directory\n"},
        {"/nowhere", nullptr, "", "Failed to read zone file /nowhere: No such file or directory\n"},
        {"../../etc/passwd", "/usr/share/zoneinfo/../../etc/passwd", BERLIN_FILE,
         "Unknown timezone or country name: ../../etc/passwd\n"},
        {"Europe/../../x", "/usr/share/zoneinfo/Europe/../../x", BERLIN_FILE,
         "Unknown timezone or country name: Europe/../../x\n"},
        {"Europe/Berlin/..", "/usr/share/zoneinfo/Europe/Berlin/..", BERLIN_FILE,
         "Unknown timezone or country name: Europe/Berlin/..\n"},
    };
    for (const refusal &r : refusals) {
        SCOPED_TRACE(r.err);
        fake_kernel = {};
        if (r.path != nullptr)
            fake_kernel.files[r.path] = r.bytes;
        const captured c = follow(r.zone, options(true, -1));
        EXPECT_EQ(c.status, UNKNOWN_ZONE_STATUS);
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(c.err, r.err);
        EXPECT_TRUE(fake_kernel.calls.empty());
        EXPECT_EQ(fake_kernel.dropped.calls, -1);
        if (std::string(r.err).find("..") != std::string::npos) {
            EXPECT_TRUE(fake_kernel.read.empty()) << "a name that climbs is not read";
        }
    }
}

}  // namespace
