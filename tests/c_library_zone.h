// The C library's own reading of a POSIX TZ string, the oracle that ktzd's rules are held to.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <time.h>

/// TZ set to one POSIX TZ string for as long as it lives, and the C library's offset at an instant.
class c_library_zone {
public:
    explicit c_library_zone(const char *tz)
    {
        // glibc looks a TZ value up as a zone file first ("GMT0", "UTC"): none is found here.
        setenv("TZDIR", "/nonexistent", 1);
        setenv("TZ", tz, 1);
        tzset();
    }
    ~c_library_zone()
    {
        unsetenv("TZ");
        unsetenv("TZDIR");
        tzset();
    }
    c_library_zone(const c_library_zone &) = delete;
    c_library_zone &operator=(const c_library_zone &) = delete;

    /// The offset in force at instant `t`, seconds west of UTC.
    static int32_t west(int64_t t)
    {
        const auto at = static_cast<time_t>(t);
        struct tm tm {};
        localtime_r(&at, &tm);
        return static_cast<int32_t>(-tm.tm_gmtoff);
    }
};
