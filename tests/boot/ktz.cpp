// The ktz guest: ktz set run by this init as a boot script would run it, as the first program
// since power-on to write the kernel's timezone record, each result checked with the guest's own
// reads of the kernel and with the time stamps the kernel's FAT driver writes.
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>

#include "guest.h"
#include "raw_record.h"

[[noreturn]] void ktz_boot(const struct timezone &boot)
{
    // 0. A FAT file system mounted as a device mounts its SD card, before anything sets the
    // record, and a file written on it while the record is as at boot.
    const bool loaded = load_fat_modules();
    check(loaded && mount_fat(), "FAT image mounted");
    const bool first_written = write_fat("/fat/first.txt") == 0;

    // 1. The first timezone write since boot, and a second file written after it.
    const long long before = realtime_offset();
    const result taipei = ktz("set", "Asia/Taipei");
    const long long moved = realtime_offset() - before;
    const bool second_written = write_fat("/fat/second.txt") == 0;
    std::printf("ktz-boot: first set moved CLOCK_REALTIME by %lld ns\n", moved);
    expect_run(taipei, 0, "Set Asia/Taipei, CST-8, offset = -8.00\ntz_minuteswest set to -480\n", "",
               "first set Asia/Taipei prints its two lines");
    check(same_record(record(), {-480, boot.tz_dsttime}), "record is {-480, tz_dsttime as at boot}");
    check(std::llabs(moved) < 1000000, "the clock moved by less than 1 ms");
    check(synchronised(), "the clock is still synchronised");

    // What a PC shows of the two files.
    const bool remounted = remount_in_utc();
    const long long first_fat = fat_offset_minutes("first.txt");
    const long long second_fat = fat_offset_minutes("second.txt");
    std::printf("ktz-boot: fat %+lld -> %+lld\n", first_fat, second_fat);
    check(first_written && second_written && remounted && first_fat == 0 && second_fat == 480,
          "FAT time stamps: UTC before set, and +480 minutes after set Asia/Taipei");
    umount("/fat");

    // 2. A further set, and get.
    expect_run(ktz("set", "Pacific/Chatham"), 0,
               "Set Pacific/Chatham, CHAST-12:45CHADT,M9.5.0/2:45,M4.1.0/3:45, offset = -12.75\n"
               "tz_minuteswest set to -765\n",
               "", "set Pacific/Chatham");
    char get[64];
    std::snprintf(get, sizeof get, "tz_minuteswest: -765\ntz_dsttime: %d\n", boot.tz_dsttime);
    expect_run(ktz("get"), 0, get, "", "get shows -765");

    // 3. Failures leave the record alone.
    const struct timezone was = record();
    expect_run(ktz("set", "Asia/Taipei_"), 255, "", "Unknown timezone or country name: Asia/Taipei_\n",
               "unknown zone refused");
    check(same_record(record(), was), "record unchanged after the unknown zone");
    expect_run(ktz("set", "Asia/Taipei", true), 1,
               "Set Asia/Taipei, CST-8, offset = -8.00\ntz_minuteswest set to -480\n",
               "Failed to set kernel timezone: Operation not permitted\n", "set without CAP_SYS_TIME fails");
    check(same_record(record(), was), "record unchanged after the refused set");

    power_off();
}
