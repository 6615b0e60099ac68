// The kernel layer, the only code of the programs that makes system calls: the timezone record
// for both (kernel.cpp), and the clock, the wake-ups, the ending signals, the start in the
// background and the privileges for ktzd (kernel_follow.cpp). See docs/kernel.md.
#pragma once

#include <stdint.h>
#include <sys/time.h>

/// Reads the kernel's timezone record into *tz; 0, or -1 with errno set.
int kernel_read_tz(struct timezone *tz);

/// Writes *tz as the kernel's timezone record, handing it no time; 0, or -1 with errno set.
int kernel_write_tz(const struct timezone *tz);

/// The real-time clock, in whole seconds since the epoch.
int64_t kernel_clock_now();

/// Keeps of this process's capabilities CAP_SYS_TIME alone, where it has it, in the effective,
/// permitted and bounding sets, and sets no_new_privs; 0, or -1 with errno set.
int kernel_drop_privileges();

/// Goes on in the background: blocks SIGTERM, SIGINT and SIGHUP for kernel_waiter to read, forks,
/// and in the child leaves the session, the working directory, standard input and standard
/// output. The child's process ID in the parent, 0 in the child, or -1 with errno set.
int kernel_detach();

/// What a follower waits on: the wake-up and the ending signals.
struct kernel_waiter {
    int timer;    ///< a timerfd on the real-time clock
    int signals;  ///< a signalfd for SIGTERM, SIGINT and SIGHUP
};

/// Opens *waiter; 0, or -1 with errno set.
int kernel_waiter_open(kernel_waiter *waiter);

/// What ended a wait.
enum class kernel_wake {
    reached,    ///< the clock reached the instant waited for
    clock_set,  ///< the clock was set, or had gone back before the instant it was read at
    signalled,  ///< SIGTERM, SIGINT or SIGHUP came
    failed,     ///< the kernel refused, errno says why
};

/// Sleeps until the real-time clock reads `at`, the clock is set, or an ending signal comes.
/// `since` is the clock as last read: a clock found behind it has been set back meanwhile.
kernel_wake kernel_wait_until(const kernel_waiter &waiter, int64_t at, int64_t since);
