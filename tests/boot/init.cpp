// The init of the first-boot test: runs ktz as a boot script would, as the first program since
// power-on to write the kernel's timezone record, checks each result with its own reads of the
// kernel and with the timestamps the kernel's FAT driver writes, prints a verdict on the console
// and powers the machine off. Booted with "ktz_boot=control", it makes the first write itself,
// unsealed, to show that this kernel does shift the clock on it: without that, a passing ktz boot
// would prove nothing.
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/module.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_syscalls.h"

namespace {

int failures = 0;

void check(bool ok, const char *what)
{
    std::printf("ktz-boot: %s %s\n", ok ? "ok" : "FAIL", what);
    failures += ok ? 0 : 1;
}

struct timezone record()
{
    struct timezone tz{-9999, -9999};
    syscall(SYS_gettimeofday, nullptr, &tz);
    return tz;
}

long long nanoseconds(clockid_t clock)
{
    struct timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// CLOCK_REALTIME minus CLOCK_MONOTONIC: only a step of the clock moves it.
long long clock_offset()
{
    long long best = 0, width = -1;
    for (int i = 0; i < 200; ++i) {
        const long long before = nanoseconds(CLOCK_MONOTONIC);
        const long long real = nanoseconds(CLOCK_REALTIME);
        const long long after = nanoseconds(CLOCK_MONOTONIC);
        if (width < 0 || after - before < width) {
            width = after - before;
            best = real - (before + after) / 2;
        }
    }
    return best;
}

bool synchronised()
{
    struct timex tx{};
    return adjtimex(&tx) != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
}

struct result {
    int status = -1;
    char out[4096] = {};
    char err[4096] = {};
};

void slurp(int fd, char *buf, size_t size)
{
    size_t used = 0;
    ssize_t n;
    while (used + 1 < size && (n = read(fd, buf + used, size - 1 - used)) > 0)
        used += static_cast<size_t>(n);
    buf[used] = '\0';
    close(fd);
}

// Runs /ktz with up to two arguments; without_sys_time drops CAP_SYS_TIME from the bounding set
// first, so that the exec'd ktz runs as root without the right to set the time.
result ktz(const char *a, const char *b = nullptr, bool without_sys_time = false)
{
    int out[2], err[2];
    result r;
    if (pipe(out) != 0 || pipe(err) != 0)
        return r;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (without_sys_time && prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0)
            _exit(126);
        const char *argv[] = {"/ktz", a, b, nullptr};
        execv("/ktz", const_cast<char *const *>(argv));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    slurp(out[0], r.out, sizeof r.out);
    slurp(err[0], r.err, sizeof r.err);
    int status = 0;
    waitpid(child, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

bool same(const struct timezone &a, const struct timezone &b)
{
    return a.tz_minuteswest == b.tz_minuteswest && a.tz_dsttime == b.tz_dsttime;
}

void expect_run(const result &r, int status, const char *out, const char *err, const char *what)
{
    const bool ok = r.status == status && std::strcmp(r.out, out) == 0 && std::strcmp(r.err, err) == 0;
    if (!ok)
        std::printf("ktz-boot: %s: status %d, out [%s], err [%s]\n", what, r.status, r.out, r.err);
    check(ok, what);
}

// Whether the kernel's command line holds the word `word`.
bool booted_with(const char *word)
{
    char line[4096] = {};
    const int fd = open("/proc/cmdline", O_RDONLY);
    if (fd < 0)
        return false;
    slurp(fd, line, sizeof line);
    for (const char *at = std::strstr(line, word); at != nullptr; at = std::strstr(at + 1, word)) {
        const char end = at[std::strlen(word)];
        if ((at == line || at[-1] == ' ') && (end == ' ' || end == '\n' || end == '\0'))
            return true;
    }
    return false;
}

// --- FAT: the timestamps the kernel's FAT driver writes, the record's main reader -------------

// Loads /modules/NAME.ko, or NAME.ko.xz for a kernel that decompresses its modules; a module the
// kernel has built in is in neither, and one already loaded is no failure.
bool load_module(const char *name)
{
    char path[128];
    std::snprintf(path, sizeof path, "/modules/%s.ko", name);
    int flags = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::snprintf(path, sizeof path, "/modules/%s.ko.xz", name);
        flags = MODULE_INIT_COMPRESSED_FILE;
        fd = open(path, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return true;
    const bool loaded = syscall(SYS_finit_module, fd, "", flags) == 0 || errno == EEXIST;
    if (!loaded)
        std::printf("ktz-boot: loading %s: %s\n", path, std::strerror(errno));
    close(fd);
    return loaded;
}

// Attaches the FAT image /fat.img to a free loop device, whose path it writes into `device`.
bool attach_image(char *device, size_t size)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int n = control < 0 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
    if (control >= 0)
        close(control);
    if (n < 0)
        return false;
    std::snprintf(device, size, "/dev/loop%d", n);
    const int loop = open(device, O_RDWR | O_CLOEXEC);
    const int image = open("/fat.img", O_RDWR | O_CLOEXEC);
    const bool attached = loop >= 0 && image >= 0 && ioctl(loop, LOOP_SET_FD, image) == 0;
    if (image >= 0)
        close(image);
    if (loop >= 0)
        close(loop);
    return attached;
}

// Writes the file PATH, holding the UTC time of the write in seconds, and puts it on the image,
// time stamp and all: 0, or 1 if it could not.
int write_fat(const char *path)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld\n", nanoseconds(CLOCK_REALTIME) / 1000000000);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && write(fd, text, std::strlen(text)) > 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return ok ? 0 : 1;
}

// The minutes by which the FAT driver moved /fat/NAME's time stamp from the UTC time it holds,
// as read back with the image mounted tz=UTC: what a PC shows of a file a device wrote. FAT keeps
// time in steps of two seconds, well within a minute. Read only on a read-only mount: reading on
// the device's mount would mark the file's access date for writing, and the driver would stamp
// it anew with the record as it is then.
long long fat_offset_minutes(const char *name)
{
    char path[64];
    std::snprintf(path, sizeof path, "/fat/%s", name);
    long long written = -1;
    FILE *f = std::fopen(path, "r");
    const bool read = f != nullptr && std::fscanf(f, "%lld", &written) == 1;
    if (f != nullptr)
        std::fclose(f);
    struct stat st{};
    if (!read || stat(path, &st) != 0)
        return -99999;
    return std::llround(static_cast<double>(st.st_mtime - written) / 60.0);
}

// Unmounts /fat and mounts the image again, read-only, on a loop device of its own, with tz=UTC:
// its time stamps as a PC reads them.
bool remount_in_utc()
{
    char device[32] = {};
    return umount("/fat") == 0 && attach_image(device, sizeof device) &&
           mount(device, "/fat", "vfat", MS_RDONLY, "tz=UTC") == 0;
}

// Standard input, output and error on the console, output line by line.
void to_console()
{
    const int fd = open("/dev/console", O_RDWR);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

void console()
{
    mkdir("/dev", 0755);
    mkdir("/proc", 0555);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mount("proc", "/proc", "proc", 0, nullptr);
    to_console();
}

// The start of every boot: the console, the clock marked synchronised, and the record as the
// kernel booted with it.
struct timezone start()
{
    console();
    std::printf("\nktz-boot: start\n");  // on a line of its own, after what the firmware printed

    struct timex sync{};
    sync.modes = ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
    sync.status = 0;
    sync.maxerror = 1000;
    sync.esterror = 100;
    check(adjtimex(&sync) != -1 && synchronised(), "clock marked synchronised");

    struct utsname system{};
    uname(&system);
    std::printf("ktz-boot: release %s\n", system.release);

    const struct timezone boot = record();
    std::printf("ktz-boot: record at boot {%d, %d}\n", boot.tz_minuteswest, boot.tz_dsttime);
    check(same(boot, {0, 0}), "record at boot is {0, 0}");
    return boot;
}

bool load_fat_modules()
{
    bool loaded = true;
    const char *const modules[] = {"loop", "fat", "vfat", "nls_cp437", "nls_ascii"};  // in load order
    for (const char *module : modules)
        loaded = load_module(module) && loaded;
    return loaded;
}

[[noreturn]] void power_off()
{
    std::printf("ktz-boot: verdict %s (%d failed)\n", failures == 0 ? "PASS" : "FAIL", failures);
    std::fflush(stdout);
    sync();
    reboot(RB_POWER_OFF);
    _exit(failures == 0 ? 0 : 1);
}

// The kernel adds tz_minuteswest minutes to the clock on the first write: -480 is -8 hours.
[[noreturn]] void control()
{
    const struct timezone taipei = {-480, 0};
    const long long before = clock_offset();
    const long wrote = syscall(SYS_settimeofday, nullptr, &taipei);
    const long long moved = clock_offset() - before;
    std::printf("ktz-boot: control: unsealed first write moved CLOCK_REALTIME by %lld ns\n", moved);
    check(wrote == 0 && same(record(), taipei), "control: record is {-480, 0}");
    check(std::llabs(moved + 480LL * 60 * 1000000000) < 1000000000,
          "control: the kernel shifted the clock by -8 hours, as a first write without a seal does");
    power_off();
}

// ktz run by this init, as a boot script would run it, and checked at each step.
[[noreturn]] void ktz_boot(const struct timezone &boot)
{
    // 0. A FAT file system mounted as a device mounts its SD card, before anything sets the
    // record, and a file written on it while the record is as at boot.
    const bool loaded = load_fat_modules();
    char device[32] = {};
    mkdir("/fat", 0755);
    check(loaded && attach_image(device, sizeof device) && mount(device, "/fat", "vfat", 0, nullptr) == 0,
          "FAT image mounted");
    const bool first_written = write_fat("/fat/first.txt") == 0;

    // 1. The first timezone write since boot, and a second file written after it.
    const long long before = clock_offset();
    const result taipei = ktz("set", "Asia/Taipei");
    const long long moved = clock_offset() - before;
    const bool second_written = write_fat("/fat/second.txt") == 0;
    std::printf("ktz-boot: first set moved CLOCK_REALTIME by %lld ns\n", moved);
    expect_run(taipei, 0, "Set Asia/Taipei, CST-8, offset = -8.00\ntz_minuteswest set to -480\n", "",
               "first set Asia/Taipei prints its two lines");
    check(same(record(), {-480, boot.tz_dsttime}), "record is {-480, tz_dsttime as at boot}");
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
    check(same(record(), was), "record unchanged after the unknown zone");
    expect_run(ktz("set", "Asia/Taipei", true), 1,
               "Set Asia/Taipei, CST-8, offset = -8.00\ntz_minuteswest set to -480\n",
               "Failed to set kernel timezone: Operation not permitted\n", "set without CAP_SYS_TIME fails");
    check(same(record(), was), "record unchanged after the refused set");

    power_off();
}

// Where the clock offset at boot is kept for the check that runs once an init system has run ktz.
const char OFFSET_FILE[] = "/ktz-boot-offset";

// Before an init system (BusyBox's or systemd) runs ktz from its own files, and mounts the FAT
// image from its own: the kernel's FAT modules loaded, as if built in, and the clock's offset
// noted; then the init system takes over as process 1.
[[noreturn]] void hand_over(const char *init)
{
    check(load_fat_modules(), "FAT modules loaded");
    FILE *f = std::fopen(OFFSET_FILE, "w");
    check(f != nullptr && std::fprintf(f, "%lld\n", clock_offset()) > 0 && std::fclose(f) == 0,
          "clock offset noted");
    std::printf("ktz-boot: handing over to %s\n", init);
    std::fflush(stdout);
    execl(init, init, static_cast<char *>(nullptr));
    std::printf("ktz-boot: exec %s: %s\n", init, std::strerror(errno));
    check(false, "the init system started");
    power_off();
}

// "init check", run by the init system once it has booted: the record, the clock, and the file
// written on /fat right after its mount, read back in UTC.
[[noreturn]] void check_init_system()
{
    to_console();
    std::printf("\nktz-boot: check\n");
    const struct timezone now = record();
    std::printf("ktz-boot: record {%d, %d}\n", now.tz_minuteswest, now.tz_dsttime);
    check(same(now, {-480, 0}), "record is {-480, 0}");
    long long at_boot = 0;
    FILE *f = std::fopen(OFFSET_FILE, "r");
    const bool noted = f != nullptr && std::fscanf(f, "%lld", &at_boot) == 1;
    if (f != nullptr)
        std::fclose(f);
    const long long moved = clock_offset() - at_boot;
    std::printf("ktz-boot: the clock moved by %lld ns since init took over\n", moved);
    check(noted && std::llabs(moved) < 1000000, "the clock moved by less than 1 ms");
    check(synchronised(), "the clock is still synchronised");

    const bool remounted = remount_in_utc();
    const long long fat = fat_offset_minutes("mounted.txt");
    std::printf("ktz-boot: fat %+lld\n", fat);
    check(remounted && fat == 480, "the file written right after the mount: +480 minutes");
    power_off();
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "write-fat") == 0)
        return write_fat(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "check") == 0)
        check_init_system();

    const struct timezone boot = start();
    if (booted_with("ktz_boot=control"))
        control();
    if (booted_with("ktz_boot=busybox-init"))
        hand_over("/sbin/init");
    if (booted_with("ktz_boot=systemd"))
        hand_over("/lib/systemd/systemd");
    ktz_boot(boot);
}
