// The kernel's timezone record and the clock, reached by the system calls themselves as the
// programs reach them but apart from their kernel layer, so that they check it: for the test
// programs with GoogleTest (kernel_record.h) and without (boot/init.cpp). The C libraries'
// wrappers do not carry the record (docs/kernel.md).
#pragma once

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "kernel/syscalls.h"

/// A record no kernel holds: it refuses minutes beyond 15 hours either way.
inline constexpr struct timezone UNREAD_RECORD = {-9999, -9999};

/// Reads the kernel's timezone record into *tz by the raw system call; the call's result.
inline long raw_read_record(struct timezone *tz)
{
    return syscall(SYS_gettimeofday, nullptr, tz);
}

/// Writes *tz as the kernel's timezone record, with no time, by the raw system call; the call's result.
inline long raw_write_record(const struct timezone *tz)
{
    return syscall(SYS_settimeofday, nullptr, tz);
}

/// Whether two records are the same in both fields.
inline bool same_record(const struct timezone &a, const struct timezone &b)
{
    return a.tz_minuteswest == b.tz_minuteswest && a.tz_dsttime == b.tz_dsttime;
}

/// A clock's reading in nanoseconds.
inline long long nanoseconds(clockid_t clock)
{
    struct timespec ts {};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/// CLOCK_REALTIME minus CLOCK_MONOTONIC, which only a step of the clock changes, and how far off
/// the reading may be.
struct clock_offset {
    long long ns;
    long long error_ns;
};

/// The clock offset: the best of `readings` readings bracketed by the monotonic clock.
inline clock_offset read_clock_offset(int readings = 2000)
{
    clock_offset best{0, -1};
    for (int i = 0; i < readings; ++i) {
        const long long before = nanoseconds(CLOCK_MONOTONIC);
        const long long real = nanoseconds(CLOCK_REALTIME);
        const long long after = nanoseconds(CLOCK_MONOTONIC);
        const long long error = (after - before + 1) / 2;
        if (best.error_ns < 0 || error < best.error_ns)
            best = {real - (before + after) / 2, error};
    }
    return best;
}
