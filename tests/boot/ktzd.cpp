// The ktzd guests: ktzd as a device runs it, on a clock set just before real changes of summer
// time and stepped across them, each timed against a reference woken as ktzd is, with FAT files
// written after each; its privileges; its end. Then ktzd following zone files put in the guest:
// by a zone's name, and with no zone /etc/localtime, as the guest replaces it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest.h"
#include "raw_record.h"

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
                      const char *fat_before = nullptr, const char *fat_after = nullptr, const char *line = nullptr)
{
    crossing c;
    char what[160];
    set_clock(change - 2);
    const long long offset_at_start = realtime_offset();
    const result started = run_program("/ktzd", zone, nullptr, false, true);
    const struct timezone first = record();
    const long long moved = realtime_offset() - offset_at_start;
    const bool said_right =
        std::strcmp(started.err, said) == 0 && (line == nullptr || std::strcmp(started.out, line) == 0);
    std::snprintf(what, sizeof what, "%s: ktzd returns 0 with the offset in force already written", zone);
    check(started.status == 0 && first.tz_minuteswest == before && said_right, what);
    if (started.status != 0 || !said_right)
        std::printf("ktz-boot: ktzd %s: status %d, out [%s], err [%s]\n", zone, started.status, started.out,
                    started.err);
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

// --- exFAT: whether its time stamps follow the record as FAT's do ---------------------------------

// Mounts the exFAT image on /exfat with `options`, read-only where asked.
bool mount_exfat(const char *options, bool read_only)
{
    char device[32] = {};
    mkdir("/exfat", 0755);
    return attach_image("/exfat.img", device, sizeof device) &&
           mount(device, "/exfat", "exfat", read_only ? MS_RDONLY : 0, options) == 0;
}

// Clears the valid bit of the UTC offset of file `name`'s modification time in the exFAT image,
// its entry set's checksum made anew: the file as a device writes it that records no offset.
bool clear_utc_offset(const char *name)
{
    const int fd = open("/exfat.img", O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    bool done = false;
    unsigned char set[32 * 19];  // a file entry, its stream extension, and up to 17 of its name
    for (off_t at = 0; !done && at + 96 <= st.st_size; at += 32) {
        if (pread(fd, set, 96, at) != 96 || set[0] != 0x85 || set[32] != 0xc0 || set[64] != 0xc1)
            continue;
        const int entries = set[1] + 1;
        if (entries > 19 || pread(fd, set, static_cast<size_t>(entries) * 32, at) != entries * 32)
            continue;
        // The name, UTF-16 in the name entries, against `name`, ASCII.
        const size_t length = set[35];
        bool same = length == std::strlen(name);
        for (size_t i = 0; same && i < length; ++i) {
            const unsigned char *c = &set[64 + (i / 15) * 32 + 2 + (i % 15) * 2];
            same = c[0] == static_cast<unsigned char>(name[i]) && c[1] == 0;
        }
        if (!same)
            continue;
        set[23] &= 0x7f;  // LastModifiedUtcOffset: OffsetValid off
        uint16_t sum = 0;
        for (int i = 0; i < entries * 32; ++i) {
            if (i != 2 && i != 3)
                sum = static_cast<uint16_t>(((sum & 1) != 0 ? 0x8000 : 0) + (sum >> 1) + set[i]);
        }
        set[2] = static_cast<unsigned char>(sum & 0xff);
        set[3] = static_cast<unsigned char>(sum >> 8);
        done = pwrite(fd, set, static_cast<size_t>(entries) * 32, at) == entries * 32;
    }
    close(fd);
    return done;
}

// What exFAT's time stamps show, written before the change at -60 and after it at -120: read back
// with the record at each season's offset, by default and with the sys_tz mount option, for the
// files as Linux wrote them and for one whose offset is cleared.
void check_exfat(int failed_writes)
{
    const bool cleared = umount("/exfat") == 0 && clear_utc_offset("offsetless.txt");
    long long seen[2][4] = {};  // at -60, -120: before, after, offsetless; offsetless with sys_tz
    bool mounted = true;
    bool sys_tz = true;  // the option, which Debian 11's 5.10 exFAT lacks
    for (int season = 0; season < 2; ++season) {
        const struct timezone tz = {season == 0 ? -60 : -120, 0};
        mounted = raw_write_record(&tz) == 0 && mount_exfat("", true) && mounted;
        seen[season][0] = offset_minutes("/exfat/before.txt");
        seen[season][1] = offset_minutes("/exfat/after.txt");
        seen[season][2] = offset_minutes("/exfat/offsetless.txt");
        mounted = umount("/exfat") == 0 && mounted;
        if (mount_exfat("sys_tz", true)) {
            seen[season][3] = offset_minutes("/exfat/offsetless.txt");
            mounted = umount("/exfat") == 0 && mounted;
        } else {
            sys_tz = sys_tz && errno == EINVAL && season == 0;
        }
    }
    if (!sys_tz) {
        std::printf("ktz-boot: exFAT read at -60: %+lld, %+lld, offsetless %+lld; at -120: %+lld, %+lld, offsetless "
                    "%+lld; this kernel's exFAT has no sys_tz\n",
                    seen[0][0], seen[0][1], seen[0][2], seen[1][0], seen[1][1], seen[1][2]);
        check(failed_writes == 0 && cleared && mounted, "exFAT files written, one offset cleared, read back");
        check(seen[0][0] == 0 && seen[0][1] == 0 && seen[1][0] == 0 && seen[1][1] == 0 && seen[0][2] == 0 &&
                  seen[1][2] == 0,
              "exFAT without sys_tz: every time stamp UTC, whatever the record, written or read");
        std::printf("ktz-boot: exfat %+lld -> %+lld, no sys_tz\n", seen[0][0], seen[1][1]);
        return;
    }
    std::printf(
        "ktz-boot: exFAT read at -60: %+lld, %+lld, offsetless %+lld, with sys_tz %+lld; at -120: %+lld, %+lld, "
        "offsetless %+lld, with sys_tz %+lld\n",
        seen[0][0], seen[0][1], seen[0][2], seen[0][3], seen[1][0], seen[1][1], seen[1][2], seen[1][3]);
    check(failed_writes == 0 && cleared && mounted, "exFAT files written, one offset cleared, read back");
    check(seen[0][0] == 0 && seen[0][1] == 0 && seen[1][0] == 0 && seen[1][1] == 0,
          "exFAT time stamps as Linux writes them: UTC, whatever the record, written or read");
    check(seen[0][2] == 0 && seen[1][2] == 0, "exFAT, a time stamp without its offset: UTC, by default");
    check(seen[0][3] == -60 && seen[1][3] == -120,
          "exFAT, a time stamp without its offset, with sys_tz: local time by the record as at the mount");
    std::printf("ktz-boot: exfat %+lld -> %+lld, offsetless with sys_tz %+lld -> %+lld\n", seen[0][0], seen[1][1],
                seen[0][3], seen[1][3]);
}

}  // namespace

// The sampler keeps to the guest's last CPU, this init and ktzd to the first.
[[noreturn]] void ktzd_boot()
{
    pin_to_cpu(0, 0);
    check(load_fat_modules() && mount_fat(), "FAT image mounted");
    check(load_modules("exfat") && mount_exfat("", false), "exFAT image mounted");

    // Europe/Berlin, 2027-03-28 01:00:00 UTC: -60 to -120 minutes. First a run stepped across the
    // change, unmeasured: qemu translates the code of ktzd's wake-up on its first run, which
    // costs an emulated guest milliseconds that no device spends.
    warm_up(BERLIN_SPRING_2027, -60, -120);
    int exfat_failed = write_fat("/exfat/before.txt");
    const crossing berlin = cross_change("Europe/Berlin", BERLIN_SPRING_2027, -60, -120,
                                         "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n",
                                         "/fat/before.txt", "/fat/after.txt");
    exfat_failed += write_fat("/exfat/after.txt") + write_fat("/exfat/offsetless.txt");
    if (berlin.follower > 0) {
        check_follower_privileges(berlin.follower, "Europe/Berlin", 65534);
        // What it holds while it waits, on this architecture's own kernel (docs/performance.md,
        // "Memory"), counted page by page: said, not judged, as a single start's stack varies by
        // pages.
        char resident[32];
        proc_field(berlin.follower, "smaps_rollup", "Rss", resident, sizeof resident);
        std::printf("ktz-boot: Europe/Berlin follower waiting: Rss %s\n", resident);
    }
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

    check_exfat(exfat_failed);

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

// --- Zone files ------------------------------------------------------------------------------

namespace {

// 2027-02-07 02:00:00 UTC: Test/Listed's change from +01 to +02, which its file lists, as
// Morocco's lists its changes of Ramadan, beside a footer that holds neither (tests/boot/run).
constexpr long long LISTED_2027 = 1801965600;

}  // namespace

// Europe/Berlin by its name, a zone file of the guest's /usr/share/zoneinfo: its line names the
// file, it crosses the change of its footer's rules and steps to winter and back, in time; then
// Test/Listed by its path, across a change its file lists.
[[noreturn]] void zone_file_boot()
{
    pin_to_cpu(0, 0);
    warm_up(BERLIN_SPRING_2027, -60, -120);
    const crossing berlin =
        cross_change("Europe/Berlin", BERLIN_SPRING_2027, -60, -120,
                     "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n", nullptr, nullptr,
                     "Set /usr/share/zoneinfo/Europe/Berlin, CET-1CEST,M3.5.0,M10.5.0/3, "
                     "offset = -1.00\n");
    if (berlin.follower > 0) {
        check_follower_privileges(berlin.follower, "Europe/Berlin", 65534);
        // What it holds while it waits, on this architecture's own kernel (docs/performance.md,
        // "Memory"), counted page by page: said, not judged, as a single start's stack varies by
        // pages.
        char resident[32];
        proc_field(berlin.follower, "smaps_rollup", "Rss", resident, sizeof resident);
        std::printf("ktz-boot: Europe/Berlin follower waiting: Rss %s\n", resident);
    }
    const timing to_winter = step_to(WINTER_2027, -60, -120);
    const timing steps = worse(to_winter, step_to(SUMMER_2027, -120, -60));
    end_follower(berlin.follower, "Europe/Berlin", berlin.err);

    const crossing listed = cross_change("/usr/share/zoneinfo/Test/Listed", LISTED_2027, -60, -120,
                                         "tz_minuteswest set to -60, next change at 2027-02-07 02:00:00 UTC\n", nullptr,
                                         nullptr, "Set /usr/share/zoneinfo/Test/Listed, <+01>-1, offset = -1.00\n");
    end_follower(listed.follower, "Test/Listed", listed.err);
    char change[64], listed_change[64], stepped[64];
    std::printf("ktz-boot: timing change %s, listed %s, steps %s\n", timing_text(berlin.change, change, sizeof change),
                timing_text(listed.change, listed_change, sizeof listed_change),
                timing_text(steps, stepped, sizeof stepped));
    power_off();
}

namespace {

const char LOCALTIME[] = "/etc/localtime";

// Replaces /etc/localtime with a link to `zone`'s file by rename, as timedated and a setup screen do.
bool link_localtime(const char *zone)
{
    char target[128];
    std::snprintf(target, sizeof target, "/usr/share/zoneinfo/%s", zone);
    std::remove("/etc/localtime.new");
    return symlink(target, "/etc/localtime.new") == 0 && std::rename("/etc/localtime.new", LOCALTIME) == 0;
}

// Replaces the zone file `path` with a copy of `from` by rename, as dpkg upgrades tzdata.
bool replace_file(const char *path, const char *from)
{
    char bytes[8192], fresh[160];
    std::snprintf(fresh, sizeof fresh, "%s.dpkg-new", path);
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    const ssize_t n = in >= 0 ? read(in, bytes, sizeof bytes) : -1;
    if (in >= 0)
        close(in);
    const int out = open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written = out >= 0 && n > 0 && write(out, bytes, static_cast<size_t>(n)) == n;
    return out >= 0 && close(out) == 0 && written && std::rename(fresh, path) == 0;
}

// Times how soon the record shows `after` once `replace` renames a file into directory `dir`,
// against a bare watch of `dir` woken by the same rename: checks it is in time, and that nothing
// but `before` and `after` was seen. A try after the first runs `undo` first, which puts back
// the zone of `before`.
timing time_replacement(const char *what, const char *dir, bool (*replace)(), bool (*undo)(), int before, int after)
{
    char judged[160];
    std::snprintf(judged, sizeof judged, "%s: the record in time", what);
    return best_of_tries(
        judged, [=] { check(undo() && record_reads(before), "the replacement undone, for another try"); },
        [=] {
            sampler s(before, after, 0, 0, dir);
            s.started();
            const long long from = nanoseconds(CLOCK_MONOTONIC);
            const bool replaced = replace();
            return switch_timing(s, from, after, replaced, what);
        });
}

// Europe/Moscow's own file, kept for undoing its replacement.
const char MOSCOW[] = "/usr/share/zoneinfo/Europe/Moscow";
const char MOSCOW_KEPT[] = "/Moscow";

// Times the mending of another writer's record written just after ktzd has followed a
// replacement of /etc/localtime, to Europe/Berlin's, at the next second, as ktzd looks again: a
// tenth of a second into a second, the link replaced; once ktzd has written the new zone's
// offset, another writer's record, one byte from it; a timer armed for the next second the
// reference. A try after the first links it back to Europe/Moscow's first.
timing time_mending()
{
    return best_of_tries(
        "another writer's record just after the replacement mended a second later",
        [] { check(link_localtime("Europe/Moscow") && record_reads(-240), "the link put back, for another try"); },
        [] {
            const long long second = nanoseconds(CLOCK_REALTIME) / SECOND + 2;
            sleep_until(second * SECOND + SECOND / 10);
            const bool replaced = link_localtime("Europe/Berlin") && record_reads(-60);
            const struct timezone other = {-316, 0};
            const bool written = raw_write_record(&other) == 0;
            sampler s(-316, -60, 0, second + 1);
            s.started();
            s.await(-60);
            s.finish();
            timing mended;
            const seen_change *switched = s.to(-60);
            mended.ktzd_ms =
                switched != nullptr ? static_cast<double>(switched->real_ns - (second + 1) * SECOND) / 1e6 : -1;
            mended.reference_ms =
                s.reference.real_ns >= 0 ? static_cast<double>(s.reference.real_ns - (second + 1) * SECOND) / 1e6 : -1;
            check(replaced && written && s.strays == 0 && record().tz_minuteswest == -60,
                  "another writer's record just after the replacement mended, nothing else seen");
            return mended;
        });
}

// The rest of what the follower said on standard error, read from `err` to its end.
void read_rest(int err, char *said, size_t size)
{
    fcntl(err, F_SETFL, 0);
    slurp(err, said, size);
}

}  // namespace

// /etc/localtime, a link to Europe/Berlin's file: ktzd with no zone follows it, and, without a
// restart, its replacement by another link (Europe/Moscow), then the replacement of the file it
// leads to (Moscow's, by Asia/Dubai's), each timed against a watch woken by the same rename; a
// record written by another just after a replacement, as timedated writes it, mended a second
// later at most, against a timer armed for then; the link removed, which keeps the zone.
[[noreturn]] void localtime_boot()
{
    pin_to_cpu(0, 0);
    check(open_syslog(), "a syslog on /dev/log, for what the follower says once its caller has returned");
    check(symlink("/usr/share/zoneinfo/Europe/Berlin", LOCALTIME) == 0, "/etc/localtime links to Europe/Berlin");
    set_clock(WINTER_2027);
    const result started = run_program("/ktzd", nullptr, nullptr, false, true);
    expect_run(started, 0, "Set /etc/localtime, CET-1CEST,M3.5.0,M10.5.0/3, offset = -1.00\n",
               "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n",
               "ktzd with no zone follows /etc/localtime");
    const pid_t follower = follower_of_init();
    if (follower > 0)
        check_follower_privileges(follower, "localtime", 65534);
    // Once untimed: qemu translates the code on its first run.
    check(link_localtime("Europe/Moscow") && record_reads(-180) && link_localtime("Europe/Berlin") && record_reads(-60),
          "warm-up: /etc/localtime replaced and back");

    check(replace_file(MOSCOW_KEPT, MOSCOW), "Europe/Moscow's file kept");
    const timing link = time_replacement(
        "/etc/localtime replaced", "/etc", [] { return link_localtime("Europe/Moscow"); },
        [] { return link_localtime("Europe/Berlin"); }, -60, -180);
    const timing file = time_replacement(
        "the file it leads to replaced", "/usr/share/zoneinfo/Europe",
        [] { return replace_file(MOSCOW, "/usr/share/zoneinfo/Asia/Dubai"); },
        [] { return replace_file(MOSCOW, MOSCOW_KEPT); }, -180, -240);
    const timing mended = time_mending();
    char text[64];

    // Removed: the zone read before stays, said once.
    check(std::remove(LOCALTIME) == 0, "/etc/localtime removed");
    sleep_for_ms(2500);
    check(record().tz_minuteswest == -60, "with /etc/localtime gone, the zone read before is followed");
    int status = -1;
    const bool ended = follower > 0 && kill(follower, SIGTERM) == 0 && waitpid(follower, &status, 0) == follower;
    // In the background, once its caller has returned, the follower says it to syslog, as an
    // error, and nothing more on the standard error it was started with.
    char said[4096] = {};
    if (started.follower_err >= 0)
        read_rest(started.follower_err, said, sizeof said);
    char gone[160];
    std::snprintf(gone, sizeof gone,
                  "<27>ktzd[%d]: Failed to read zone file /etc/localtime: No such file or directory; following the "
                  "zone read before\n",
                  static_cast<int>(follower));
    const char *log = logged();
    const char *first = std::strstr(log, gone);
    std::printf("ktz-boot: the follower logged [%s] and said on standard error [%s]\n", log, said);
    check(first != nullptr && std::strstr(first + 1, gone) == nullptr && said[0] == '\0',
          "the removal logged once, as an error, and nothing said on standard error");
    check(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0, "SIGTERM ends the follower with 0");
    char link_text[64], file_text[64];
    std::printf("ktz-boot: timing link %s, file %s, mended %s\n", timing_text(link, link_text, sizeof link_text),
                timing_text(file, file_text, sizeof file_text), timing_text(mended, text, sizeof text));
    power_off();
}

// The calls with 64-bit times refused ktzd, as a 32-bit kernel before 5.1 refuses them (the
// filter proven first): ktzd follows Europe/Berlin across its change and steps, and
// Asia/Taipei, which never changes, in the foreground, where it waits for steps alone with no
// instant armed that the older calls cannot hold, and mends another writer at a step.
[[noreturn]] void without_time64_boot()
{
    pin_to_cpu(0, 0);
    refuse_time64_to_programs();
    check(time64_refused_here(), "under the filter, clock_gettime64 answers ENOSYS and clock_gettime answers");
    warm_up(BERLIN_SPRING_2027, -60, -120);
    const crossing berlin = cross_change("Europe/Berlin", BERLIN_SPRING_2027, -60, -120,
                                         "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n");
    const timing to_winter = step_to(WINTER_2027, -60, -120);
    const timing steps = worse(to_winter, step_to(SUMMER_2027, -120, -60));
    end_follower(berlin.follower, "Europe/Berlin", berlin.err);

    const char *const taipei[] = {"/ktzd", "-f", "Asia/Taipei", nullptr};
    const pid_t follower = start_program(taipei);
    const bool written = record_reads(-480);
    sleep_for_ms(1500);
    int status = 0;
    check(written && waitpid(follower, &status, WNOHANG) == 0,
          "ktzd -f Asia/Taipei writes -480 and stays, waiting for steps");
    pin_to_cpu(follower, 0);
    const struct timezone other = {-300, 0};
    check(raw_write_record(&other) == 0, "another writer writes -300");
    const timing mended = step_to(WINTER_2027 + 3600, -480, -300, [] {
        const struct timezone again = {-300, 0};
        check(raw_write_record(&again) == 0, "another writer writes -300 again, for another try");
    });
    check(follower > 0 && kill(follower, SIGTERM) == 0 && waitpid(follower, &status, 0) == follower &&
              WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "Asia/Taipei: SIGTERM ends ktzd -f with 0");
    char change[64], stepped[64], step_mended[64];
    std::printf("ktz-boot: timing change %s, steps %s, mended at a step %s\n",
                timing_text(berlin.change, change, sizeof change), timing_text(steps, stepped, sizeof stepped),
                timing_text(mended, step_mended, sizeof step_mended));
    power_off();
}
