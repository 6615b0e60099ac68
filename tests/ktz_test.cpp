// The built ktz run as a process: its command lines, its exact output and statuses, and its effect
// on the machine's real kernel record and clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kernel_record.h"
#include "process.h"
#include "zones/zones.h"

namespace {

std::string usage(const std::string &name)
{
    return "Usage:\n  " + name + " get        Get current kernel timezone offset.\n  " + name +
           " set [tz]   Set kernel timezone offset, tz can be timezone or country name.\n\n"
           "Example:\n  " +
           name + " set CST-8\n  " + name + " set Asia/Taipei\n\n";
}

std::string get_output(const struct timezone &tz)
{
    return "tz_minuteswest: " + std::to_string(tz.tz_minuteswest) + "\ntz_dsttime: " + std::to_string(tz.tz_dsttime) +
           "\n";
}

const char TAIPEI[] = "Set Asia/Taipei, CST-8, offset = -8.00\ntz_minuteswest set to -480\n";

TEST(Ktz, GivesTheUsageForEveryOtherCommandLine)
{
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"get", "x"},
        {"get", ""},
        {"set"},
        {"set", "UTC", "x"},
        {"set", "Asia/Taipei", "Asia/Taipei"},
        {"GET"},
        {"Get"},
        {"SET", "UTC"},
        {"get "},
        {"set ", "UTC"},
        {" get"},
        {""},
        {"help"},
        {"--help"},
        {"-h"},
        {"UTC"},
    };
    const record_guard guard;
    for (const auto &args : lines) {
        const result r = run(args);
        std::string shown;
        for (const std::string &a : args)
            shown += "[" + a + "]";
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, usage(KTZ_PATH)) << shown;
    }
    EXPECT_EQ(read_record(), guard.saved());
}

TEST(Ktz, NamesItselfInTheUsageAsInvoked)
{
    char dir[] = "/tmp/ktz-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/settz";
    ASSERT_EQ(symlink(KTZ_PATH, link.c_str()), 0);

    run_options o;
    o.program = link;
    EXPECT_EQ(run({}, o).err, usage(link));
    o.cwd = dir;
    o.program = "settz";
    EXPECT_EQ(run({"get", "now"}, o).err, usage("settz"));
    o.program = "./settz";
    EXPECT_EQ(run({"set"}, o).err, usage("./settz"));
    // What Linux hands a program started with no arguments at all, not even its name.
    o.argv0 = "";
    const result nameless = run({}, o);
    EXPECT_EQ(nameless.status, 1);
    EXPECT_EQ(nameless.err, usage("ktz"));

    unlink(link.c_str());
    rmdir(dir);
}

TEST(Ktz, GetPrintsTheKernelsRecord)
{
    const result r = run({"get"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, get_output(read_record()));
    EXPECT_EQ(r.err, "");
}

TEST(Ktz, RefusesAZoneNotInTheTableAsTyped)
{
    const std::vector<std::string> zones = {
        "",
        "get",
        "asia/taipei",
        "America/New_York",
        "Asia/Taipei ",
        "%s%n%s%n",
        "\xff\xfe\x80/\xc3(",
        std::string(100 * 1024, 'A'),
    };
    const record_guard guard;
    for (const std::string &zone : zones) {
        const result r = run({"set", zone});
        EXPECT_EQ(r.status, 255) << zone.substr(0, 40);
        EXPECT_EQ(r.out, "") << zone.substr(0, 40);
        EXPECT_TRUE(r.err == "Unknown timezone or country name: " + zone + "\n") << zone.substr(0, 40);
    }
    EXPECT_EQ(read_record(), guard.saved());
}

TEST(Ktz, SetWritesTheKernelRecordThatGetThenShows)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    write_record({77, 1});
    struct zone {
        const char *text;
        const char *out;
        int minutes;
    };
    const zone zones[] = {
        {"Asia/Taipei", TAIPEI, -480},
        {"CST-8", "Set Asia/Macau, CST-8, offset = -8.00\ntz_minuteswest set to -480\n", -480},
        {"America/St Johns",
         "Set America/St Johns, NST3:30NDT,M3.2.0,M11.1.0, offset = 3.50\ntz_minuteswest set to 210\n", 210},
        {"Pacific/Chatham",
         "Set Pacific/Chatham, CHAST-12:45CHADT,M9.5.0/2:45,M4.1.0/3:45, offset = -12.75\ntz_minuteswest set to -765\n",
         -765},
        {"UTC", "Set Default, UTC, offset = 0.00\ntz_minuteswest set to 0\n", 0},
    };
    for (const zone &z : zones) {
        const result set = run({"set", z.text});
        EXPECT_EQ(set.status, 0) << z.text;
        EXPECT_EQ(set.out, z.out);
        EXPECT_EQ(set.err, "") << z.text;
        const struct timezone expected = {z.minutes, 1};
        EXPECT_EQ(read_record(), expected) << z.text;
        const result get = run({"get"});
        EXPECT_EQ(get.out, get_output(expected)) << z.text;
        EXPECT_EQ(get.status, 0);
    }
}

TEST(Ktz, SetLeavesTheClockAndItsSynchronisationAlone)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    const int status = clock_status();
    const clock_offset before = read_clock_offset();
    const result r = run({"set", "Asia/Taipei"});
    const clock_offset after = read_clock_offset();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LE(std::llabs(after.ns - before.ns), 500 + before.error_ns + after.error_ns)
        << "CLOCK_REALTIME moved against CLOCK_MONOTONIC by " << after.ns - before.ns << " ns";
    EXPECT_EQ(clock_status(), status) << "set changed the clock's NTP state";
}

// The zone list installed beside ktz, a line for each row: every line, its country name fed to
// ktz set, prints the line's texts and writes its minutes.
TEST(Ktz, SetWritesWhatTheZoneListSays)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    FILE *list = std::fopen(KTZ_ZONES, "r");
    ASSERT_NE(list, nullptr) << KTZ_ZONES;
    char line[512];
    int zones = 0;
    while (std::fgets(line, sizeof line, list) != nullptr) {
        if (line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::string text(line);
        ASSERT_EQ(text.back(), '\n') << text;
        text.pop_back();
        for (std::size_t at = 0;;) {
            const std::size_t tab = text.find('\t', at);
            fields.push_back(text.substr(at, tab - at));
            if (tab == std::string::npos)
                break;
            at = tab + 1;
        }
        ASSERT_EQ(fields.size(), 4u) << text;
        ++zones;
        const result r = run({"set", fields[0]});
        EXPECT_EQ(r.status, 0) << text;
        EXPECT_EQ(r.out, "Set " + fields[0] + ", " + fields[1] + ", offset = " + fields[2] +
                             "\ntz_minuteswest set to " + fields[3] + "\n");
        EXPECT_EQ(std::to_string(read_record().tz_minuteswest), fields[3]) << text;
    }
    std::fclose(list);
    EXPECT_EQ(zones, static_cast<int>(TZ_COUNT));
}

// Samples the record through the raw system call on another thread while ktz sets `zones` in
// turn, starting from `start`, and fails on any record read that is neither of `allowed`.
//
// The kernel hands gettimeofday's caller the record with a byte-wise copy, which a write on
// another CPU can interleave: a read racing a write from -480 to -60 has been seen as -224, bytes
// of both. That is the kernel's doing, not ktz's, so every record set here differs from every
// other in one byte of tz_minuteswest only, and tz_dsttime is never changed: no torn copy of two
// of them can be a third record.
void expect_only(const struct timezone &start, const struct timezone (&allowed)[2], const char *const (&zones)[2])
{
    write_record(start);
    std::atomic<bool> done{false};
    std::atomic<long> samples{0}, strays{0};
    struct timezone stray {};
    std::thread sampler([&] {
        while (!done.load(std::memory_order_relaxed)) {
            struct timezone tz = UNREAD_RECORD;
            raw_read_record(&tz);
            if (!(tz == allowed[0]) && !(tz == allowed[1]) && strays++ == 0)
                stray = tz;
            ++samples;
        }
    });
    const int sets = 200;
    int failed = 0;
    for (int i = 0; i < sets; ++i)
        failed += run({"set", zones[i % 2]}).status != 0;
    done = true;
    sampler.join();

    EXPECT_EQ(failed, 0);
    EXPECT_GT(samples.load(), sets) << "the sampler hardly ran";
    EXPECT_EQ(strays.load(), 0) << "of " << samples.load() << " reads, the first stray record was {"
                                << stray.tz_minuteswest << ", " << stray.tz_dsttime << "}";
}

// Another process, or the kernel itself, may read the record while set runs: every read must see
// the record as it was or as set left it, never a third one.
TEST(Ktz, SetNeverShowsARecordButTheOldOrTheNew)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    {
        // -60 (0xffffffc4) and -120 (0xffffff88): neither has zero minutes, so set writes each
        // once, and a record with zero minutes written on the way would be seen.
        SCOPED_TRACE("Europe/Berlin and Africa/Cairo");
        expect_only({-60, 1}, {{-60, 1}, {-120, 1}}, {"Africa/Cairo", "Europe/Berlin"});
    }
    {
        // 0 and +60 (0x3c), from {0, 1}: every other set seals, writing back {0, 1} as read, and
        // a seal of any other record would be seen.
        SCOPED_TRACE("Default and Atlantic/Azores");
        expect_only({0, 1}, {{0, 1}, {60, 1}}, {"Atlantic/Azores", "UTC"});
    }
}

TEST(Ktz, SetWithoutTheRightToSetTheTimeFails)
{
    const record_guard guard;
    run_options o;
    // Dropped for root even where the right seems missing, so that a wrong answer cannot let ktz
    // change the record here.
    if (geteuid() == 0 || has_cap_sys_time())
        o.prefix = {"setpriv", "--bounding-set=-sys_time", "--inh-caps=-sys_time", "--"};
    const result r = run({"set", "Asia/Taipei"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, TAIPEI);
    EXPECT_EQ(r.err, "Failed to set kernel timezone: Operation not permitted\n");
    EXPECT_EQ(read_record(), guard.saved());
}

TEST(Ktz, OutputThatCannotBeWrittenFailsAndLeavesTheRecord)
{
    const record_guard guard;
    struct sink {
        output out;
        const char *message;
    };
    const sink sinks[] = {
        {output::full, "Failed to write output: No space left on device\n"},
        {output::closed, "Failed to write output: Bad file descriptor\n"},
    };
    for (const sink &s : sinks) {
        for (const std::vector<std::string> &args : {std::vector<std::string>{"get"}, {"set", "Asia/Taipei"}}) {
            run_options o;
            o.out = s.out;
            const result r = run(args, o);
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_EQ(r.err, s.message) << args[0];
        }
    }
    EXPECT_EQ(read_record(), guard.saved());
}

// A reader that has gone away ends ktz the conventional way, by SIGPIPE, and before set touches
// the kernel.
TEST(Ktz, AReaderThatWentAwayEndsItBySigpipe)
{
    const record_guard guard;
    for (const std::vector<std::string> &args : {std::vector<std::string>{"get"}, {"set", "Asia/Taipei"}}) {
        run_options o;
        o.out = output::broken;
        const result r = run(args, o);
        EXPECT_EQ(r.signal, SIGPIPE) << args[0] << ": status " << r.status << ", " << r.err;
        EXPECT_EQ(r.err, "") << args[0];
    }
    EXPECT_EQ(read_record(), guard.saved());
}

}  // namespace
