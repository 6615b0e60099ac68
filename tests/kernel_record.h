// Test helpers for the machine's real kernel timezone record and clock, reached through the C
// library rather than through ktz's own layer, so that they check it independently.
#pragma once

#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

/// Whether this process may write the kernel's timezone record and clock state.
inline bool has_cap_sys_time()
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return false;
    char line[256];
    unsigned long long caps = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "CapEff: %llx", &caps) == 1)
            break;
    std::fclose(f);
    const int cap_sys_time = 25;
    return (caps >> cap_sys_time) & 1;
}

/// Skips the test, saying why, unless the process holds CAP_SYS_TIME.
#define REQUIRE_CAP_SYS_TIME()                                                                 \
    do {                                                                                       \
        if (!has_cap_sys_time())                                                               \
            GTEST_SKIP() << "needs CAP_SYS_TIME (run as root) to change the kernel's record"; \
    } while (0)

/// The kernel's timezone record, read by the C library's gettimeofday.
inline struct timezone read_record()
{
    struct timeval tv;
    struct timezone tz{-9999, -9999};
    EXPECT_EQ(gettimeofday(&tv, &tz), 0) << std::strerror(errno);
    return tz;
}

/// Writes the kernel's timezone record with no time. A record that reads zero minutes may still
/// carry the kernel's first-write clock shift, so it is first written back as read, which spends
/// the shift on nothing and changes nothing a reader can see.
inline void write_record(struct timezone tz)
{
    const struct timezone found = read_record();
    if (found.tz_minuteswest == 0) {
        ASSERT_EQ(settimeofday(nullptr, &found), 0) << std::strerror(errno);
    }
    ASSERT_EQ(settimeofday(nullptr, &tz), 0) << std::strerror(errno);
}

inline bool operator==(const struct timezone &a, const struct timezone &b)
{
    return a.tz_minuteswest == b.tz_minuteswest && a.tz_dsttime == b.tz_dsttime;
}

inline void PrintTo(const struct timezone &tz, std::ostream *os)
{
    *os << "{" << tz.tz_minuteswest << ", " << tz.tz_dsttime << "}";
}

/// Puts the kernel's timezone record back as it was found, when the test ends.
class record_guard {
public:
    record_guard() : saved_(read_record()) {}
    ~record_guard()
    {
        if (!(read_record() == saved_))
            write_record(saved_);
    }
    record_guard(const record_guard &) = delete;
    record_guard &operator=(const record_guard &) = delete;

    const struct timezone &saved() const { return saved_; }

private:
    struct timezone saved_;
};

inline long long nanoseconds(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/// CLOCK_REALTIME minus CLOCK_MONOTONIC, which only a step of the clock changes, and how far off
/// the reading may be: the best of many readings bracketed by the monotonic clock.
struct clock_offset {
    long long ns;
    long long error_ns;
};

inline clock_offset read_clock_offset()
{
    clock_offset best{0, -1};
    for (int i = 0; i < 2000; ++i) {
        const long long before = nanoseconds(CLOCK_MONOTONIC);
        const long long real = nanoseconds(CLOCK_REALTIME);
        const long long after = nanoseconds(CLOCK_MONOTONIC);
        const long long error = (after - before + 1) / 2;
        if (best.error_ns < 0 || error < best.error_ns)
            best = {real - (before + after) / 2, error};
    }
    return best;
}

/// The kernel's NTP status word, read without changing anything: a clock stepped by a time handed
/// to the kernel gains STA_UNSYNC. Tests here only compare it, for the clock is the machine's own;
/// only the booted guest of tests/boot/ marks its clock synchronised to see the loss.
inline int clock_status()
{
    struct timex tx{};
    EXPECT_NE(adjtimex(&tx), -1) << std::strerror(errno);
    return tx.status;
}
