// What ktzd's tests against the fake kernel and its scripted clock share: the instants, the
// fixture, which runs ktzd's command and reads back what it wrote, and zone files to follow.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "fake_kernel.h"
#include "ktzd/follow.h"
#include "tzif_writer.h"
#include "zones/zones.h"

inline constexpr int64_t BERLIN_SPRING_2027 = 1806195600;  // 2027-03-28 01:00:00 UTC
inline constexpr int64_t BERLIN_AUTUMN_2027 = 1824944400;  // 2027-10-31 01:00:00 UTC
inline constexpr int64_t BERLIN_SPRING_2028 = 1837645200;  // 2028-03-26 01:00:00 UTC
inline constexpr int64_t WINTER_2026 = 1797854400;         // 2026-12-21 12:00:00 UTC
inline constexpr int64_t SUMMER_2027 = 1814356800;         // 2027-06-30 12:00:00 UTC

inline constexpr char BERLIN_LINE[] = "Set Europe/Berlin, CET-1CEST,M3.5.0,M10.5.0/3, offset = -1.00\n";

// ktzd's options: the mode, the readiness descriptor, -S's PROG and -u's user.
inline follow_options options(bool foreground, int ready, const char *hook = nullptr, const char *user = nullptr)
{
    return {foreground, ready, hook, user, false};
}

class Follow : public ::testing::Test {
protected:
    void SetUp() override { fake_kernel = {}; }

    static captured follow(const char *zone, follow_options o = options(false, -1))
    {
        return capture([=] { return cmd_follow(zone, o); });
    }

    // Every write of the record, seals included, as {clock, minutes}.
    static std::vector<std::pair<int64_t, int>> writes()
    {
        std::vector<std::pair<int64_t, int>> w;
        for (const fake_call &c : fake_kernel.calls) {
            if (c.write)
                w.emplace_back(c.at, c.tz.tz_minuteswest);
        }
        return w;
    }
};

using writes_t = std::vector<std::pair<int64_t, int>>;

inline std::string fixture(const std::string &zone)
{
    return file_bytes(KTZ_SOURCE_DIR "/tests/zones/" + zone);
}

inline const std::string BERLIN_FILE = fixture("Europe/Berlin");
inline const std::string UTC_FILE = fixture("Etc/UTC");
