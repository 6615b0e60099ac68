// The kernel layer against the machine's real kernel: what it reads, what it writes, that
// writing leaves the clock alone, and how ktzd's wait ends.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "kernel.h"
#include "kernel_record.h"

namespace {

TEST(KernelLayer, ReadsTheKernelsRecord)
{
    REQUIRE_CAP_SYS_TIME();
    record_guard guard;
    const struct timezone records[] = {{-345, 1}, {0, 2}};
    for (const struct timezone &written : records) {
        write_record(written);
        struct timezone tz = UNREAD_RECORD;
        ASSERT_EQ(kernel_read_tz(&tz), 0) << std::strerror(errno);
        EXPECT_EQ(tz, written);
    }
}

TEST(KernelLayer, WritesTheRecordAndNotTheClock)
{
    REQUIRE_CAP_SYS_TIME();
    record_guard guard;
    write_record({-60, 1});
    const int status = clock_status();
    const clock_offset before = read_clock_offset();

    const struct timezone zone = {-345, 1};
    ASSERT_EQ(kernel_write_tz(&zone), 0) << std::strerror(errno);

    const clock_offset after = read_clock_offset();
    EXPECT_EQ(read_record(), zone);
    struct timezone back{};
    ASSERT_EQ(kernel_read_tz(&back), 0);
    EXPECT_EQ(back, zone);
    EXPECT_LE(std::llabs(after.ns - before.ns), 500 + before.error_ns + after.error_ns)
        << "CLOCK_REALTIME moved against CLOCK_MONOTONIC";
    EXPECT_EQ(clock_status(), status) << "the write changed the clock's NTP state";
}

// Drops CAP_SYS_TIME from this process's effective set; false if the kernel refuses.
bool drop_cap_sys_time()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_SYS_TIME / 32].effective &= ~(1u << (CAP_SYS_TIME % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(KernelLayer, ReportsAWriteTheKernelRefuses)
{
    const struct timezone was = read_record();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const struct timezone tz = {-480, was.tz_dsttime};
        const bool refused = drop_cap_sys_time() && kernel_write_tz(&tz) == -1 && errno == EPERM;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a write without CAP_SYS_TIME did not fail with EPERM";
    EXPECT_EQ(read_record(), was);
}

// Runs `wait` in a child, whose descriptors and signals kernel_waiter_open takes over, and gives
// the wake it ended with, or -1 where the child ended otherwise, as by the alarm that ends a wait
// that never would (ten seconds, far beyond the second these need).
template <typename F>
int wake_in_child(F wait)
{
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        _exit(static_cast<int>(wait()));
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The real wait, which needs no privilege: a clock found behind the last reading is a step; an
// instant a second ahead is reached, readiness told before it; a signal blocked and pending ends
// a wait that only a step could otherwise end.
TEST(KernelLayer, WaitsUntilTheInstantAStepOrASignal)
{
    EXPECT_EQ(wake_in_child([] {
                  kernel_waiter w{};
                  int64_t now = 0;
                  if (kernel_waiter_open(&w, -1) != 0 || kernel_clock_now(&now) != 0)
                      return kernel_wake::failed;
                  return kernel_wait_until(&w, now + 3600, now + 1000);
              }),
              static_cast<int>(kernel_wake::clock_set));

    int told[2];
    ASSERT_EQ(pipe(told), 0);
    EXPECT_EQ(wake_in_child([&] {
                  close(told[0]);
                  kernel_waiter w{};
                  int64_t now = 0;
                  if (kernel_waiter_open(&w, told[1]) != 0 || kernel_clock_now(&now) != 0)
                      return kernel_wake::failed;
                  const kernel_wake wake = kernel_wait_until(&w, now + 1, now);
                  int64_t then = 0;
                  return kernel_clock_now(&then) == 0 && then >= now + 1 ? wake : kernel_wake::failed;
              }),
              static_cast<int>(kernel_wake::reached));
    close(told[1]);
    char said[4] = {};
    EXPECT_EQ(read(told[0], said, sizeof said), 1);
    EXPECT_STREQ(said, "\n");
    close(told[0]);

    EXPECT_EQ(wake_in_child([] {
                  kernel_waiter w{};
                  int64_t now = 0;
                  if (kernel_waiter_open(&w, -1) != 0 || kernel_clock_now(&now) != 0 || raise(SIGTERM) != 0)
                      return kernel_wake::failed;
                  return kernel_wait_until(&w, INT64_MAX, now);
              }),
              static_cast<int>(kernel_wake::signalled));
}

}  // namespace
