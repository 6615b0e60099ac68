// get and set against the fake kernel: outputs, statuses, and the calls made to the kernel, in order.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "capture.h"
#include "ktz/commands.h"
#include "fake_kernel.h"
#include "zones/zones.h"

namespace {

class Commands : public ::testing::Test {
protected:
    // The fake kernel is one global, so its calls, record and scripted refusals would otherwise
    // carry over from the test before.
    void SetUp() override { fake_kernel = {}; }

    static void expect_record(int minutes, int dsttime)
    {
        EXPECT_EQ(fake_kernel.record.tz_minuteswest, minutes);
        EXPECT_EQ(fake_kernel.record.tz_dsttime, dsttime);
    }

    static captured set(const char *zone)
    {
        return capture([=] { return cmd_set(zone); });
    }
};

TEST_F(Commands, GetPrintsBothFields)
{
    fake_kernel.record = {-345, 3};
    const captured c = capture(cmd_get);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "tz_minuteswest: -345\ntz_dsttime: 3\n");
    EXPECT_EQ(c.err, "");
    ASSERT_EQ(fake_kernel.calls.size(), 1u);
    EXPECT_FALSE(fake_kernel.calls[0].write);
}

TEST_F(Commands, GetReportsARefusedRead)
{
    // Calls are numbered from 0, so this refuses the very first one, the read.
    fake_kernel.fail_call = 0;
    fake_kernel.fail_errno = EFAULT;
    const captured c = capture(cmd_get);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "Failed to read kernel timezone: Bad address\n");
}

// The calls set makes for a record it reads: a read, then the record written back unchanged if its
// minutes are zero, then the zone's minutes with tz_dsttime as read.
std::vector<fake_call> expected_calls(struct timezone found, int minutes)
{
    // For Asia/Taipei, a record found as {0, 3} gives a read, a write of {0, 3} and a write of
    // {-480, 3}; one found as {-60, 0} gives a read and a write of {-480, 0}.
    std::vector<fake_call> calls = {{false, found, 0, 0}};
    if (found.tz_minuteswest == 0)
        calls.push_back({true, found, 0, 0});
    calls.push_back({true, {minutes, found.tz_dsttime}, 0, 0});
    return calls;
}

// `stdout_bytes` is the length of the command's whole output. The fake notes the file offset of
// standard output at each call, so text still held in stdio's buffer makes the noted number too
// small.
void expect_calls(const std::vector<fake_call> &expected, long stdout_bytes)
{
    // A fatal assertion leaves this function at once, which keeps the loop below from indexing
    // past the calls made.
    ASSERT_EQ(fake_kernel.calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const fake_call &call = fake_kernel.calls[i];
        EXPECT_EQ(call.write, expected[i].write);
        EXPECT_EQ(call.tz.tz_minuteswest, expected[i].tz.tz_minuteswest);
        EXPECT_EQ(call.tz.tz_dsttime, expected[i].tz.tz_dsttime);
        EXPECT_EQ(call.stdout_bytes, stdout_bytes) << "standard output was not flushed before the call";
    }
}

// Both lines are on standard output before the kernel is touched, and tz_dsttime stays as read.
TEST_F(Commands, SetWritesTheZonesMinutes)
{
    struct row {
        const char *zone;
        const char *line;
        int minutes;
    };
    // Offsets count west of UTC as POSIX does, so places east of it are negative: IST-5:30 is
    // -5.50 hours, or -330 minutes. A zone with summer time gets its standard offset, as Berlin's
    // -60 shows. A rule is accepted in place of a name, and the line printed then names the
    // table's row: "CST-8" answers as Asia/Macau.
    const row rows[] = {
        {"Default", "Set Default, UTC, offset = 0.00\n", 0},
        {"UTC", "Set Default, UTC, offset = 0.00\n", 0},
        {"Asia/Taipei", "Set Asia/Taipei, CST-8, offset = -8.00\n", -480},
        {"CST-8", "Set Asia/Macau, CST-8, offset = -8.00\n", -480},
        {"Asia/Kolkata", "Set Asia/Kolkata, IST-5:30, offset = -5.50\n", -330},
        {"America/St Johns", "Set America/St Johns, NST3:30NDT,M3.2.0,M11.1.0, offset = 3.50\n", 210},
        {"Asia/Kathmandu", "Set Asia/Kathmandu, NPT-5:45, offset = -5.75\n", -345},
        {"Pacific/Chatham", "Set Pacific/Chatham, CHAST-12:45CHADT,M9.5.0/2:45,M4.1.0/3:45, offset = -12.75\n", -765},
        {"Pacific/Kiritimati", "Set Pacific/Kiritimati, LINT-14, offset = -14.00\n", -840},
        {"Pacific/Midway", "Set Pacific/Midway, SST11, offset = 11.00\n", 660},
        {"Europe/Berlin", "Set Europe/Berlin, CET-1CEST,M3.5.0,M10.5.0/3, offset = -1.00\n", -60},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.zone);
        fake_kernel = {};
        // The minutes differ from every row's, so a missing write shows even for UTC, whose result
        // is 0. The 2 shows that tz_dsttime is carried over.
        fake_kernel.record = {123, 2};
        const captured c = set(r.zone);
        const std::string out = std::string(r.line) + "tz_minuteswest set to " + std::to_string(r.minutes) + "\n";
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.out, out);
        EXPECT_EQ(c.err, "");
        expect_calls(expected_calls({123, 2}, r.minutes), static_cast<long>(out.size()));
        expect_record(r.minutes, 2);
    }
}

// A record read with zero minutes may be the one the kernel booted with, whose first write shifts
// the clock: set writes it back as found before the zone's minutes. Any other record is written once.
TEST_F(Commands, SetSealsOnlyARecordWithZeroMinutes)
{
    // Zero minutes alone decide the extra write: {0, 3} gets it although its tz_dsttime is set,
    // and {-60, 0} does not. {-480, 1} already holds Taipei's minutes and is still written once.
    const struct timezone found[] = {{0, 0}, {0, 3}, {-60, 0}, {1, 3}, {-480, 1}};
    for (const struct timezone &tz : found) {
        SCOPED_TRACE(std::to_string(tz.tz_minuteswest) + "," + std::to_string(tz.tz_dsttime));
        fake_kernel = {};
        fake_kernel.record = tz;
        const captured c = set("Asia/Taipei");
        EXPECT_EQ(c.status, 0);
        expect_calls(expected_calls(tz, -480), static_cast<long>(c.out.size()));
        expect_record(-480, tz.tz_dsttime);
    }
}

TEST_F(Commands, SetWritesWholeMinutesForEveryZone)
{
    for (const tz_entry &row : TZ) {
        const char *country = tz_text(row.country);
        fake_kernel = {};
        ASSERT_EQ(set(country).status, 0) << country;
        // The offset is in hours, and quarter hours are exact in binary: -5.75 * 60 is exactly
        // -345. An offset that gave a fraction of a minute would be cut short by the cast below,
        // so the comparison with trunc() has to catch it.
        const double minutes = static_cast<double>(row.offset) * 60.0;
        EXPECT_EQ(minutes, std::trunc(minutes)) << country;
        EXPECT_EQ(fake_kernel.record.tz_minuteswest, static_cast<int>(minutes)) << country;
    }
}

TEST_F(Commands, SetRefusesAZoneNotInTheTableAndLeavesTheKernelAlone)
{
    // Names match exactly, so lower case or an underscore for the space is refused. The name with
    // percent signs must come back literally in the message, which it would not if it were used as
    // a format, and bytes that are not valid UTF-8 must come back unchanged.
    const char *const zones[] = {"", "get", "asia/taipei", "America/New_York", "%s%n%d", "\xff\xfe/\x80"};
    for (const char *zone : zones) {
        fake_kernel = {};
        fake_kernel.record = {60, 1};
        const captured c = set(zone);
        EXPECT_EQ(c.status, UNKNOWN_ZONE_STATUS) << zone;
        EXPECT_EQ(c.out, "") << zone;
        EXPECT_EQ(c.err, std::string("Unknown timezone or country name: ") + zone + "\n");
        EXPECT_TRUE(fake_kernel.calls.empty()) << zone;
        expect_record(60, 1);
    }
}

// Whichever call the kernel refuses, the record is the one found: nothing is written after a
// refusal, and nothing but the record as found is written before the last call.
TEST_F(Commands, SetReportsEachRefusalAndLeavesTheRecordAsFound)
{
    struct refusal {
        struct timezone found;
        int call;  // the read, the seal where there is one, the write
        int error;
        const char *message;
    };
    // What a call number means depends on the record found. With {300, 1} there is no seal, so
    // call 1 is the zone's write; with {0, 1} call 1 is the seal and call 2 the zone's write.
    const refusal refusals[] = {
        {{300, 1}, 0, EFAULT, "Failed to read kernel timezone: Bad address\n"},
        {{300, 1}, 1, EINVAL, "Failed to set kernel timezone: Invalid argument\n"},
        {{0, 1}, 0, EFAULT, "Failed to read kernel timezone: Bad address\n"},
        {{0, 1}, 1, EPERM, "Failed to set kernel timezone: Operation not permitted\n"},
        {{0, 1}, 2, EINVAL, "Failed to set kernel timezone: Invalid argument\n"},
    };
    for (const refusal &r : refusals) {
        SCOPED_TRACE(std::to_string(r.found.tz_minuteswest) + " refused at call " + std::to_string(r.call));
        fake_kernel = {};
        fake_kernel.record = r.found;
        fake_kernel.fail_call = r.call;
        fake_kernel.fail_errno = r.error;
        const captured c = set("Asia/Taipei");
        EXPECT_EQ(c.status, 1);
        // Both lines are expected even when the kernel refuses, since they are written before the
        // first call; only the status and standard error tell of the refusal.
        EXPECT_EQ(c.out, "Set Asia/Taipei, CST-8, offset = -8.00\ntz_minuteswest set to -480\n");
        EXPECT_EQ(c.err, r.message);
        // The fake logs a call before refusing it, so a refusal at call 2 leaves three entries,
        // numbered 0 to 2.
        EXPECT_EQ(fake_kernel.calls.size(), static_cast<std::size_t>(r.call) + 1) << "a call after the refusal";
        expect_record(r.found.tz_minuteswest, r.found.tz_dsttime);
    }
}

TEST_F(Commands, OutputThatCannotBeWrittenFailsTheCommand)
{
    fake_kernel.record = {300, 1};
    // /dev/full opens normally and fails each write with ENOSPC, so with buffered output the loss
    // shows only when the stream is flushed. set must therefore check its flush before it goes on
    // to the kernel.
    const captured set = capture([] { return cmd_set("Asia/Taipei"); }, "/dev/full");
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(set.err, "Failed to write output: No space left on device\n");
    EXPECT_TRUE(fake_kernel.calls.empty()) << "the kernel was touched although the output was lost";
    expect_record(300, 1);

    // get has to read the record before it can print it, so unlike set it is held only to its
    // status and message here.
    const captured get = capture(cmd_get, "/dev/full");
    EXPECT_EQ(get.status, 1);
    EXPECT_EQ(get.err, "Failed to write output: No space left on device\n");
}

}  // namespace
