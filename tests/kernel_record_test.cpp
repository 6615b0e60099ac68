// The test helpers for the kernel's record, against the real kernel: every other test trusts them
// to read the record, to write it, and to put it back, whatever the C library.
#include <gtest/gtest.h>

#include "kernel_record.h"

namespace {

// A record that differs from `tz` in both fields, and that the kernel accepts.
struct timezone other_than(const struct timezone &tz)
{
    return {tz.tz_minuteswest == -345 ? 210 : -345, tz.tz_dsttime == 1 ? 2 : 1};
}

TEST(KernelRecord, ReadsWhatWasWritten)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    const struct timezone records[] = {{-345, 1}, {0, 0}, {210, 2}};
    for (const struct timezone &tz : records) {
        write_record(tz);
        EXPECT_EQ(read_record(), tz);
    }
}

TEST(KernelRecord, GuardPutsTheRecordBack)
{
    REQUIRE_CAP_SYS_TIME();
    const struct timezone found = read_record();
    {
        const record_guard guard;
        EXPECT_EQ(guard.saved(), found);
        write_record(other_than(found));
        ASSERT_EQ(read_record(), other_than(found));
    }
    EXPECT_EQ(read_record(), found);
}

}  // namespace
