// The kernel layer's record against the machine's real kernel: what it reads, what it writes,
// that writing leaves the clock alone, and a write the kernel refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "child.h"
#include "kernel/kernel.h"
#include "kernel_record.h"

namespace {

// Drops CAP_SYS_TIME from this process's effective set; false if the kernel refuses.
bool drop_cap_sys_time()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface fills two 32-bit words per set, so a single struct
    // here would be overrun by capget.
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // CAP_SYS_TIME is 25, so this clears bit 25 of word 0. The other bits go back as capget read
    // them, since capset replaces the sets whole.
    data[CAP_SYS_TIME / 32].effective &= ~(1u << (CAP_SYS_TIME % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(KernelLayer, ReadsTheKernelsRecord)
{
    REQUIRE_CAP_SYS_TIME();
    record_guard guard;
    const struct timezone records[] = {{-345, 1}, {0, 2}};
    for (const struct timezone &written : records) {
        write_record(written);
        // Starting from the sentinel keeps a read that returns 0 but fills nothing from passing.
        struct timezone tz = UNREAD_RECORD;
        ASSERT_EQ(kernel_read_tz(&tz), 0) << std::strerror(errno);
        EXPECT_EQ(tz, written);
    }
}

TEST(KernelLayer, WritesTheRecordAndNotTheClock)
{
    REQUIRE_CAP_SYS_TIME();
    record_guard guard;
    // A record unlike the one written below, set before the first clock reading so that only
    // kernel_write_tz falls between the two readings.
    write_record({-60, 1});
    const int status = clock_status();
    const clock_offset before = read_clock_offset();

    const struct timezone zone = {-345, 1};
    ASSERT_EQ(kernel_write_tz(&zone), 0) << std::strerror(errno);

    const clock_offset after = read_clock_offset();
    EXPECT_EQ(read_record(), zone);
    struct timezone back {};
    ASSERT_EQ(kernel_read_tz(&back), 0);
    EXPECT_EQ(back, zone);
    // Each offset reading carries its own error: with errors of 100 and 150 ns, a shift of up to
    // 750 ns passes.
    EXPECT_LE(std::llabs(after.ns - before.ns), 500 + before.error_ns + after.error_ns)
        << "CLOCK_REALTIME moved against CLOCK_MONOTONIC";
    EXPECT_EQ(clock_status(), status) << "the write changed the clock's NTP state";
}

TEST(KernelLayer, ReportsAWriteTheKernelRefuses)
{
    const struct timezone was = read_record();
    // The capability is dropped in a child, so this process keeps its own for later tests.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const struct timezone tz = {-480, was.tz_dsttime};
        // The order matters: if the drop fails, no write is tried and the machine's record stays
        // untouched.
        const bool refused = drop_cap_sys_time() && kernel_write_tz(&tz) == -1 && errno == EPERM;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(reaped_within(child, &status)) << "the child did not end within 30 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a write without CAP_SYS_TIME did not fail with EPERM";
    // The record belongs to the kernel, not to a process, so a write by the child would show here.
    EXPECT_EQ(read_record(), was);
}

}  // namespace
