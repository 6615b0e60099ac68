// The kernel layer's wait against the machine's real kernel: how it ends.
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
    if (!reaped_within(child, &status)) {
        ADD_FAILURE() << "the child did not end within 30 s";
        return -1;
    }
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
                  return kernel_wait_until(&w, now + 3600, now + 1000, -1);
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
                  const kernel_wake wake = kernel_wait_until(&w, now + 1, now, -1);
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
                  return kernel_wait_until(&w, INT64_MAX, now, -1);
              }),
              static_cast<int>(kernel_wake::signalled));
}

}  // namespace
