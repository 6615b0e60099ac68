// The FAT guests: what a change of the record does to the stored times of FAT files whose inodes
// the kernel has cached, read raw from the image's directory entries, and what the mitigation
// keeps still: ktzd writing FAT back before the change, and the root side's drop of the cached
// inodes after it (init/ktzd-fat-caches), as ktzd-fat.service and OpenWrt's 30-fat-caches run it.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest.h"
#include "raw_record.h"

namespace {

// 2024-06-15 10:20:30 UTC: every file's access and modification time, stored as 11:20:30 at -60.
constexpr long long T0 = 1718446830;

// One file's stored times, as minutes from 1980 (FAT's epoch), -1 where not found.
struct stored {
    long long modified = -1;
    long long created = -1;
};

// FAT's date and time words as minutes from 1980, to the two seconds FAT keeps dropped.
long long minutes_of(unsigned date, unsigned time)
{
    const unsigned year = 1980 + (date >> 9), month = (date >> 5) & 15, day = date & 31;
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    long long days = (year - 1980) * 365LL + (year - 1977) / 4 + before[(month - 1) % 12] + day - 1;
    if (month > 2 && year % 4 == 0)
        ++days;
    return days * 1440 + (time >> 11) * 60 + ((time >> 5) & 63);
}

// The stored times of the file whose short name, as the directory holds it ("CHMOD   TXT"), is
// `name`, read from the root directory of the FAT12 or FAT16 file system on `device`: read
// through the device's own cache, which the file system's buffers are, after a sync.
stored stored_times(const char *device, const char *name)
{
    stored s;
    const int fd = open(device, O_RDONLY | O_CLOEXEC);
    unsigned char boot[512];
    if (fd < 0 || pread(fd, boot, sizeof boot, 0) != static_cast<ssize_t>(sizeof boot)) {
        if (fd >= 0)
            close(fd);
        return s;
    }
    const unsigned sector = boot[11] | boot[12] << 8, reserved = boot[14] | boot[15] << 8, fats = boot[16];
    const unsigned entries = boot[17] | boot[18] << 8, per_fat = boot[22] | boot[23] << 8;
    const off_t root = static_cast<off_t>(reserved + fats * per_fat) * sector;
    for (unsigned i = 0; i < entries; ++i) {
        unsigned char e[32];
        if (pread(fd, e, sizeof e, root + static_cast<off_t>(i) * 32) != static_cast<ssize_t>(sizeof e) || e[0] == 0)
            break;
        if (e[0] == 0xe5 || e[11] == 0x0f || std::memcmp(e, name, 11) != 0)
            continue;
        s.created = minutes_of(e[16] | e[17] << 8, e[14] | e[15] << 8);
        s.modified = minutes_of(e[24] | e[25] << 8, e[22] | e[23] << 8);
        break;
    }
    close(fd);
    return s;
}

// The actions after the change, each writing a file's inode back and nothing else of it.
bool nothing(const char *)
{
    return true;
}
bool mode(const char *path)
{
    return chmod(path, 0555) == 0;
}
bool owner(const char *path)
{
    return chown(path, 0, 0) == 0;
}
bool access_time(const char *path)
{
    const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    return utimensat(AT_FDCWD, path, times, 0) == 0;
}
bool reading(const char *path)
{
    char c = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const bool read_one = fd >= 0 && read(fd, &c, 1) == 1;
    if (fd >= 0)
        close(fd);
    return read_one;
}
bool moving(const char *path)
{
    char to[64];
    std::snprintf(to, sizeof to, "%.*smoved.txt", static_cast<int>(std::strlen(path) - std::strlen("rename.txt")),
                  path);
    return std::rename(path, to) == 0;
}

// The table's six: the control, and five actions, each on a file of its own, named PREFIX+name.
struct action {
    const char *name;
    const char *moved_name;  // where the action renames it, else nullptr
    bool (*act)(const char *path);
};
const action ACTIONS[] = {
    {"control", nullptr, nothing},   {"chmod", nullptr, mode},   {"chown", nullptr, owner},
    {"atime", nullptr, access_time}, {"read", nullptr, reading}, {"rename", "moved", moving},
};
constexpr int ACTION_COUNT = sizeof ACTIONS / sizeof ACTIONS[0];

// `name` with `prefix` as FAT's directory holds its short name: upper case, padded, "TXT".
void short_name(const char *prefix, const char *name, char out[12])
{
    char base[16];
    std::snprintf(base, sizeof base, "%s%s", prefix, name);
    std::memset(out, ' ', 11);
    out[11] = '\0';
    for (size_t i = 0; i < 8 && base[i] != '\0'; ++i)
        out[i] = static_cast<char>(base[i] >= 'a' && base[i] <= 'z' ? base[i] - 'a' + 'A' : base[i]);
    std::memcpy(out + 8, "TXT", 3);
}

// Makes /fat/PREFIXNAME.txt for each action, stamped T0, written back and cached.
bool make_files(const char *prefix)
{
    bool made = true;
    for (const action &a : ACTIONS) {
        char path[64];
        std::snprintf(path, sizeof path, "/fat/%s%s.txt", prefix, a.name);
        const struct timespec times[2] = {{T0, 0}, {T0, 0}};
        struct stat st {};
        made = write_fat(path) == 0 && utimensat(AT_FDCWD, path, times, 0) == 0 && stat(path, &st) == 0 && made;
    }
    sync();
    return made;
}

// How many minutes each file's stored modification and creation times moved between `before` and
// now, after its action and a sync; into *moved, the count that moved at all.
struct shifts {
    long long modified[ACTION_COUNT];
    long long created[ACTION_COUNT];
    int moved;
};
shifts act_and_compare(const char *device, const char *prefix, const stored before[ACTION_COUNT], bool *acted)
{
    shifts s{};
    *acted = true;
    for (int i = 0; i < ACTION_COUNT; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "/fat/%s%s.txt", prefix, ACTIONS[i].name);
        *acted = ACTIONS[i].act(path) && *acted;
    }
    sync();
    for (int i = 0; i < ACTION_COUNT; ++i) {
        char name[12];
        short_name(prefix, ACTIONS[i].moved_name != nullptr ? ACTIONS[i].moved_name : ACTIONS[i].name, name);
        const stored after = stored_times(device, name);
        s.modified[i] = after.modified < 0 || before[i].modified < 0 ? -99999 : after.modified - before[i].modified;
        s.created[i] = after.created < 0 || before[i].created < 0 ? -99999 : after.created - before[i].created;
        s.moved += s.modified[i] != 0 || s.created[i] != 0 ? 1 : 0;
        std::printf("ktz-boot: %s%s: stored modification time moved %+lld min, creation %+lld min\n", prefix,
                    ACTIONS[i].name, s.modified[i], s.created[i]);
    }
    return s;
}

// The stored times of each of PREFIX's files.
void read_stored(const char *device, const char *prefix, stored out[ACTION_COUNT])
{
    for (int i = 0; i < ACTION_COUNT; ++i) {
        char name[12];
        short_name(prefix, ACTIONS[i].name, name);
        out[i] = stored_times(device, name);
    }
}

// Whether every action but the control moved its file's stored times by `minutes`, and the control
// none.
bool moved_as_the_table(const shifts &s, long long minutes)
{
    bool as = s.modified[0] == 0 && s.created[0] == 0;
    for (int i = 1; i < ACTION_COUNT; ++i)
        as = as && s.modified[i] == minutes && s.created[i] == minutes;
    return as;
}

// Runs the root side, /ktzd-fat-caches, by BusyBox's sh, as root, as its units run it.
bool drop_cached_inodes()
{
    const char *const argv[] = {"/bin/sh", "/ktzd-fat-caches", nullptr};
    return run_argv(argv).status == 0;
}

// A file opened now, and held so across the change: its inode stays cached.
int held = -1;

}  // namespace

[[noreturn]] void fat_shift_boot()
{
    pin_to_cpu(0, 0);
    mkdir("/run", 0755);
    char device[32] = {};
    mkdir("/fat", 0755);
    check(load_fat_modules() && attach_image("/fat.img", device, sizeof device) &&
              mount(device, "/fat", "vfat", 0, nullptr) == 0,
          "FAT image mounted, as a device mounts it, relatime");

    // Without the mitigation: the record written by hand, -60 then -120, as any writer does.
    const struct timezone zero = {0, 0}, winter = {-60, 0}, summer = {-120, 0};
    check(raw_write_record(&zero) == 0 && raw_write_record(&winter) == 0, "the record at -60, sealed first");
    check(make_files(""), "the files made at -60, stamped 2024-06-15 10:20:30 UTC and cached");
    stored before[ACTION_COUNT];
    read_stored(device, "", before);
    check(before[0].modified == minutes_of((44 << 9) | (6 << 5) | 15, (11 << 11) | (20 << 5) | 15),
          "stored as FAT keeps local time: 11:20:30 at -60");
    check(raw_write_record(&summer) == 0, "the record set to -120");
    bool acted = false;
    const shifts without = act_and_compare(device, "", before, &acted);
    check(acted, "each action done");
    check(moved_as_the_table(without, 60),
          "without the mitigation: each action's write-back of a cached inode stores its times an hour later, "
          "the control none");

    // With it: ktzd follows Europe/Berlin across its change, writing FAT back two seconds before,
    // and at its hook's run the root side drops the cached inodes. A file dirtied at -60 before
    // the change is written back then; a file held open across the change keeps its inode.
    set_clock(BERLIN_SPRING_2027 - 30);
    check(write_file("/run/hooks", "", 0666) && chmod("/run/hooks", 0666) == 0, "the hook's notes may be written");
    const char *const ktzd[] = {"/ktzd", "-S", "/hook", "Europe/Berlin", nullptr};
    const result started = run_argv(ktzd, false, true);
    const pid_t follower = follower_of_init();
    check(started.status == 0 && record().tz_minuteswest == -60, "ktzd started with -S, -60 written");
    check(make_files("m"), "the mitigation's files made at -60, stamped and cached");
    stored kept[ACTION_COUNT];
    read_stored(device, "m", kept);
    held = open("/fat/mheld.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const struct timespec stamped[2] = {{T0, 0}, {T0, 0}};
    const bool held_made = held >= 0 && futimens(held, stamped) == 0 && fsync(held) == 0 &&
                           write_fat("/fat/mdirty.txt") == 0 && utimensat(AT_FDCWD, "/fat/mdirty.txt", stamped, 0) == 0;
    sync();
    char held_name[12], dirty_name[12];
    short_name("m", "held", held_name);
    short_name("m", "dirty", dirty_name);
    const stored held_before = stored_times(device, held_name);
    const stored dirty_before = stored_times(device, dirty_name);
    // Dirtied at -60, ten seconds before the change: no writer of the kernel's takes it before
    // thirty seconds (dirty_expire_centisecs), ktzd's write-back does.
    sleep_until((BERLIN_SPRING_2027 - 10) * SECOND);
    const struct timespec dirtied[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    check(held_made && utimensat(AT_FDCWD, "/fat/mdirty.txt", dirtied, 0) == 0,
          "a file held open, and one dirtied at -60 just before the change");
    if (follower > 0)
        pin_to_cpu(follower, 0);
    const timing change = time_change("Europe/Berlin with FAT mounted", BERLIN_SPRING_2027, -60, -120);
    char hooks[1024] = {};
    for (int i = 0; i < 500 && std::strstr(hooks, "change ") == nullptr; ++i) {
        const int fd = open("/run/hooks", O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            slurp(fd, hooks, sizeof hooks);
        sleep_for_ms(10);
    }
    check(std::strstr(hooks, "change -120 -60 ") != nullptr && drop_cached_inodes(),
          "at the hook's run for the change, the root side drops the cached inodes (ktzd-fat-caches)");
    sync();  // where ktzd had not written it back, now, at -120
    const stored dirty_after = stored_times(device, dirty_name);
    // Read anew, each inode is decoded at -120: its time an hour before T0, as a PC reads the card.
    int anew = 0;
    for (const action &a : ACTIONS) {
        char path[64];
        std::snprintf(path, sizeof path, "/fat/m%s.txt", a.name);
        struct stat st {};
        anew += stat(path, &st) == 0 && st.st_mtime == T0 - 3600 ? 1 : 0;
    }
    check(anew == ACTION_COUNT, "after the drop, each file read anew, decoded at -120: an hour before T0");
    const shifts with = act_and_compare(device, "m", kept, &acted);
    check(acted && with.moved == 0, "with the mitigation: no action moves a stored time");
    check(dirty_after.modified == dirty_before.modified && dirty_after.created == dirty_before.created,
          "a file dirtied at -60 before the change is stored at -60: ktzd wrote it back before the change");
    // Held open, its inode stays cached: what the mitigation cannot keep still, said, not judged.
    const bool held_moved = fchmod(held, 0444) == 0 && fsync(held) == 0;
    const stored held_after = stored_times(device, held_name);
    const long long held_shift = held_after.modified - held_before.modified;
    std::printf("ktz-boot: a file held open across the change: chmod moved its stored time %+lld min\n",
                held_moved ? held_shift : -99999);
    close(held);
    end_follower(follower, "Europe/Berlin", started.follower_err);
    char text[64];
    std::printf("ktz-boot: timing change %s, without the mitigation %d of %d actions moved %+lld min, with it %d of "
                "%d, held open %+lld min\n",
                timing_text(change, text, sizeof text), without.moved, ACTION_COUNT - 1, without.modified[1],
                with.moved, ACTION_COUNT - 1, held_shift);
    power_off();
}
