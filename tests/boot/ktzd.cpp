// The ktzd guest: ktzd as a device runs it, on a clock set just before real changes of summer time
// and stepped across them, each timed against a reference woken as ktzd is, with FAT files
// written after each; its privileges; its end.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest.h"

namespace {

// What one zone's run of ktzd across its change showed.
struct crossing {
    timing change;
    pid_t follower = 0;
    int err = -1;        // the follower's standard error
    int fat_failed = 0;  // FAT files that could not be written
};

// Starts ktzd for `zone` two seconds before its change at `change` (seconds since the epoch),
// from `before` to `after` minutes: it returns 0 with the offset in force written, having moved
// the clock by nothing, and the record switches in time. Writes the FAT files `fat_before` and
// `fat_after`, where named, on either side.
crossing cross_change(const char *zone, long long change, int before, int after, const char *said,
                      const char *fat_before = nullptr, const char *fat_after = nullptr)
{
    crossing c;
    char what[160];
    set_clock(change - 2);
    const long long offset_at_start = realtime_offset();
    const result started = run_program("/ktzd", zone, nullptr, false, true);
    const struct timezone first = record();
    const long long moved = realtime_offset() - offset_at_start;
    std::snprintf(what, sizeof what, "%s: ktzd returns 0 with the offset in force already written", zone);
    check(started.status == 0 && first.tz_minuteswest == before && std::strcmp(started.err, said) == 0, what);
    if (started.status != 0 || std::strcmp(started.err, said) != 0)
        std::printf("ktz-boot: ktzd %s: status %d, err [%s]\n", zone, started.status, started.err);
    std::printf("ktz-boot: %s: ktzd's first write moved the clock by %lld ns\n", zone, moved);
    std::snprintf(what, sizeof what, "%s: ktzd's first write moved the clock by less than 1 ms", zone);
    check(std::llabs(moved) < 1000000, what);
    c.follower = follower_of_init();
    c.err = started.follower_err;
    if (std::llabs(moved) >= 1000000)
        return c;  // the change is no longer two seconds away

    if (fat_before != nullptr)
        c.fat_failed += write_fat(fat_before);
    c.change = time_change(zone, change, before, after);
    if (fat_after != nullptr)
        c.fat_failed += write_fat(fat_after);
    return c;
}

// Starts ktzd Europe/Berlin as the first write since boot, which must move the clock by nothing,
// and steps the clock across the change at `change` and back; then ends it.
void warm_up(long long change, int before, int after)
{
    set_clock(change - 2);
    const long long offset_at_start = realtime_offset();
    const result started = run_program("/ktzd", "Europe/Berlin", nullptr, false, true);
    const long long moved = realtime_offset() - offset_at_start;
    std::printf("ktz-boot: ktzd's first write since boot moved the clock by %lld ns\n", moved);
    check(started.status == 0 && record().tz_minuteswest == before && std::llabs(moved) < 1000000,
          "ktzd's first write since boot moved the clock by less than 1 ms");
    const pid_t follower = follower_of_init();
    set_clock(change + 60);
    check(record_reads(after), "warm-up: a step across the change is followed");
    set_clock(change - 2);
    record_reads(before);
    end_follower(follower, "warm-up", started.follower_err);
}

}  // namespace

// The sampler keeps to the guest's last CPU, this init and ktzd to the first.
[[noreturn]] void ktzd_boot()
{
    pin_to_cpu(0, 0);
    check(load_fat_modules() && mount_fat(), "FAT image mounted");

    // Europe/Berlin, 2027-03-28 01:00:00 UTC: -60 to -120 minutes. First a run stepped across the
    // change, unmeasured: qemu translates the code of ktzd's wake-up on its first run, which
    // costs an emulated guest milliseconds that no device spends.
    warm_up(BERLIN_SPRING_2027, -60, -120);
    const crossing berlin = cross_change("Europe/Berlin", BERLIN_SPRING_2027, -60, -120,
                                         "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n",
                                         "/fat/before.txt", "/fat/after.txt");
    if (berlin.follower > 0)
        check_follower_privileges(berlin.follower, "Europe/Berlin", 65534);
    const timing to_winter = step_to(WINTER_2027, -60, -120);
    int failed = berlin.fat_failed + write_fat("/fat/stepped-winter.txt");
    const timing to_summer = step_to(SUMMER_2027, -120, -60);
    failed += write_fat("/fat/stepped-summer.txt");
    // Two steps back to back, the second while ktzd still deals with the first: it follows the
    // last, and goes on. On a CPU of its own, it deals with the first as the second comes, at
    // one point or another of its work as the pause between them grows.
    pin_to_cpu(berlin.follower, last_cpu());
    bool followed = true;
    for (int i = 0; i < 20 && followed; ++i) {
        set_clock(WINTER_2027);
        const struct timespec pause = {0, i * 25000L};
        nanosleep(&pause, nullptr);
        set_clock(SUMMER_2027);
        followed = asleep_soon(berlin.follower) && record().tz_minuteswest == -120;
    }
    check(followed, "steps back to back: the record follows the last of each pair");
    end_follower(berlin.follower, "Europe/Berlin", berlin.err);

    // Australia/Sydney, 2027-04-03 16:00:00 UTC, 03:00 local summer time: -660 to -600 minutes.
    const crossing sydney = cross_change("Australia/Sydney", 1806768000, -660, -600,
                                         "tz_minuteswest set to -660, next change at 2027-04-03 16:00:00 UTC\n");
    end_follower(sydney.follower, "Australia/Sydney", sydney.err);

    // What a PC shows of the files.
    const bool remounted = remount_in_utc();
    const long long before = fat_offset_minutes("before.txt");
    const long long after = fat_offset_minutes("after.txt");
    const long long stepped_winter = fat_offset_minutes("stepped-winter.txt");
    const long long stepped_summer = fat_offset_minutes("stepped-summer.txt");
    std::printf("ktz-boot: FAT before the change %+lld, after %+lld, after the steps %+lld and %+lld\n", before, after,
                stepped_winter, stepped_summer);
    check(failed == 0 && remounted && before == 60 && after == 120 && stepped_winter == 60 && stepped_summer == 120,
          "FAT time stamps: +60 before the change, +120 after it, +60 and +120 after the steps");
    print_timing(worse(berlin.change, sydney.change), worse(to_winter, to_summer));
    std::printf("ktz-boot: fat %+lld -> %+lld\n", before, after);
    power_off();
}
