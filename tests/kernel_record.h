// GoogleTest's helpers for the machine's real kernel timezone record and clock, over raw_record.h.
#pragma once

#include <sys/timex.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "raw_record.h"

/// Whether this process may write the kernel's timezone record: it writes the record back as read,
/// which changes nothing (it is the seal of docs/kernel.md).
/// Only the kernel's answer tells: a container may show CAP_SYS_TIME that the kernel refuses.
inline bool has_cap_sys_time()
{
    struct timezone tz = UNREAD_RECORD;
    if (raw_read_record(&tz) != 0 || tz.tz_minuteswest == UNREAD_RECORD.tz_minuteswest) {
        ADD_FAILURE() << "the kernel's timezone record was not read, so the right to write it is unknown";
        return false;
    }
    if (raw_write_record(&tz) == 0)
        return true;
    if (errno != EPERM)
        ADD_FAILURE() << "writing the record back as read failed: " << std::strerror(errno);
    return false;
}

/// Whether this is a CI run, where a test skipped is a test failed.
inline bool in_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

/// Skips the test, saying why, unless the kernel lets this process write the record; fails it
/// instead under CI.
#define REQUIRE_CAP_SYS_TIME()                                                                                         \
    do {                                                                                                               \
        if (!has_cap_sys_time()) {                                                                                     \
            if (in_ci())                                                                                               \
                FAIL() << "needs CAP_SYS_TIME (run as root), which CI must have";                                      \
            GTEST_SKIP() << "needs CAP_SYS_TIME (run as root) to change the kernel's record";                          \
        }                                                                                                              \
    } while (0)

/// The kernel's timezone record. A read that fails, or that leaves the record it was handed as it
/// was, fails the test: comparing that with what was expected would compare two guesses.
inline struct timezone read_record()
{
    struct timezone tz = UNREAD_RECORD;
    EXPECT_EQ(raw_read_record(&tz), 0) << std::strerror(errno);
    EXPECT_FALSE(tz.tz_minuteswest == UNREAD_RECORD.tz_minuteswest && tz.tz_dsttime == UNREAD_RECORD.tz_dsttime)
        << "the kernel's timezone record was not read";
    return tz;
}

/// Writes the kernel's timezone record with no time, sealed first as the programs write it
/// (docs/kernel.md, "The seal").
inline void write_record(struct timezone tz)
{
    const struct timezone found = read_record();
    if (found.tz_minuteswest == 0) {
        ASSERT_EQ(raw_write_record(&found), 0) << std::strerror(errno);
    }
    ASSERT_EQ(raw_write_record(&tz), 0) << std::strerror(errno);
}

inline bool operator==(const struct timezone &a, const struct timezone &b)
{
    return same_record(a, b);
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
        if (read_record() == saved_)
            return;
        write_record(saved_);
        EXPECT_EQ(read_record(), saved_) << "the kernel's timezone record was not put back";
    }
    record_guard(const record_guard &) = delete;
    record_guard &operator=(const record_guard &) = delete;

    const struct timezone &saved() const { return saved_; }

private:
    struct timezone saved_;
};

/// The kernel's NTP status word, read without changing anything: a clock stepped by a time handed
/// to the kernel gains STA_UNSYNC. Tests here only compare it, for the clock is the machine's own;
/// only the booted guest of tests/boot/ marks its clock synchronised to see the loss.
inline int clock_status()
{
    struct timex tx {};
    EXPECT_NE(adjtimex(&tx), -1) << std::strerror(errno);
    return tx.status;
}
