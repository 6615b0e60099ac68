// The init of the first-boot test: runs ktz as a boot script would, as the first program since
// power-on to write the kernel's timezone record, checks each result with its own reads of the
// kernel and with the timestamps the kernel's FAT driver writes, prints a verdict on the console
// and powers the machine off. Booted with "ktz_boot=control", it makes the first write itself,
// unsealed, to show that this kernel does shift the clock on it: without that, a passing ktz boot
// would prove nothing.
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/module.h>
#include <linux/capability.h>
#include <sched.h>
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

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "raw_record.h"

namespace {

int failures = 0;

void check(bool ok, const char *what)
{
    std::printf("ktz-boot: %s %s\n", ok ? "ok" : "FAIL", what);
    failures += ok ? 0 : 1;
}

struct timezone record()
{
    struct timezone tz = UNREAD_RECORD;
    raw_read_record(&tz);
    return tz;
}

// CLOCK_REALTIME minus CLOCK_MONOTONIC: only a step of the clock moves it.
long long clock_offset() { return read_clock_offset(200).ns; }

bool synchronised()
{
    struct timex tx{};
    return adjtimex(&tx) != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
}

struct result {
    int status = -1;
    char out[4096] = {};
    char err[4096] = {};
    int follower_err = -1;  // for ktzd, where its follower goes on writing standard error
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

// Runs PROGRAM with up to two arguments; without_sys_time drops CAP_SYS_TIME from the bounding set
// first, so that the exec'd program runs as root without the right to set the time. For ktzd,
// whose follower keeps standard error, `leaves_follower` takes what it wrote by its caller's end.
result run_program(const char *program, const char *a, const char *b, bool without_sys_time = false,
                   bool leaves_follower = false)
{
    int out[2], err[2];
    result r;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return r;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (without_sys_time && prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0)
            _exit(126);
        const char *argv[] = {program, a, b, nullptr};
        execv(program, const_cast<char *const *>(argv));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    slurp(out[0], r.out, sizeof r.out);
    int status = 0;
    waitpid(child, &status, 0);
    if (leaves_follower) {
        fcntl(err[0], F_SETFL, O_NONBLOCK);
        r.follower_err = dup(err[0]);
    }
    slurp(err[0], r.err, sizeof r.err);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

result ktz(const char *a, const char *b = nullptr, bool without_sys_time = false)
{
    return run_program("/ktz", a, b, without_sys_time);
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
    check(same_record(boot, {0, 0}), "record at boot is {0, 0}");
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
    const long wrote = raw_write_record(&taipei);
    const long long moved = clock_offset() - before;
    std::printf("ktz-boot: control: unsealed first write moved CLOCK_REALTIME by %lld ns\n", moved);
    check(wrote == 0 && same_record(record(), taipei), "control: record is {-480, 0}");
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

// --- ktzd across real changes of summer time and steps of the clock, the guest's own -----------

constexpr long long SECOND = 1000000000LL;

// Sets the real-time clock to `t` seconds since the epoch.
bool set_clock(long long t)
{
    const struct timespec at = {static_cast<time_t>(t), 0};
    return clock_settime(CLOCK_REALTIME, &at) == 0;
}

// Sleeps until the real-time clock reads `t` nanoseconds since the epoch.
void sleep_until(long long t)
{
    const struct timespec at = {static_cast<time_t>(t / SECOND), static_cast<long>(t % SECOND)};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

void sleep_for_ms(long long ms)
{
    const struct timespec d = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1000000)};
    nanosleep(&d, nullptr);
}

// A change of the record as another process sees it, and when: the clocks read just after it.
struct seen_change {
    int minutes;
    long long real_ns;
    long long mono_ns;
};

// The guest's last CPU, the first where it has one only.
int last_cpu() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1; }

// Keeps thread or process `who` (0: the calling thread) to CPU `cpu`.
void pin_to_cpu(pid_t who, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(who, sizeof set, &set);
}

// Reads the record without pause on a thread of its own, from the real-time clock's `from`
// (nanoseconds) on, noting each change and any record but the two allowed: those of a zone,
// which differ in one byte, so that no torn copy of the kernel's byte-wise one can pass for
// either. It spins only around the moment it watches, so as to leave the host's CPUs to the
// other guests, and on the guest's last CPU: this init and ktzd, which it starts, keep to the
// first (ktzd_boot), so that ktzd's wake-up never waits for the sampler's turn.
struct sampler {
    int allowed[2];
    std::atomic<bool> stop{false};
    seen_change seen[16] = {};
    std::atomic<int> changes{0};
    long reads = 0;
    long strays = 0;
    struct timezone stray{};
    std::thread thread;

    sampler(int a, int b, long long from = 0) : allowed{a, b}
    {
        thread = std::thread([this, from] {
            pin_to_cpu(0, last_cpu());
            if (from > 0)
                sleep_until(from);
            // The clocks are read only once a change is seen, right after the read that saw it:
            // reading a clock source such as x86's HPET is emulated I/O that holds qemu's one
            // lock, which the other CPU's timer interrupt needs too.
            int last = record().tz_minuteswest;
            while (!stop.load(std::memory_order_relaxed)) {
                const struct timezone tz = record();
                ++reads;
                if (tz.tz_minuteswest != allowed[0] && tz.tz_minuteswest != allowed[1] && strays++ == 0)
                    stray = tz;
                if (tz.tz_minuteswest != last && changes.load() < 16) {
                    const long long real = nanoseconds(CLOCK_REALTIME);
                    const long long mono = nanoseconds(CLOCK_MONOTONIC);
                    seen[changes.load()] = {tz.tz_minuteswest, real, mono};
                    changes.fetch_add(1);
                    last = tz.tz_minuteswest;
                }
            }
        });
    }
    ~sampler() { finish(); }
    sampler(const sampler &) = delete;
    sampler &operator=(const sampler &) = delete;

    // The last change seen to `minutes`, or nullptr.
    const seen_change *to(int minutes) const
    {
        for (int i = changes.load() - 1; i >= 0; --i) {
            if (seen[i].minutes == minutes)
                return &seen[i];
        }
        return nullptr;
    }

    void finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

// The follower that ktzd leaves: this init's child once ktzd's own process has ended, as PID 1
// adopts every orphan.
pid_t follower_of_init()
{
    char list[256] = {};
    const int fd = open("/proc/1/task/1/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    slurp(fd, list, sizeof list);
    return static_cast<pid_t>(std::atol(list));
}

// A field of /proc/PID/status, without its name.
void status_field(pid_t pid, const char *name, char *value, size_t size)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    char text[4096] = {};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    value[0] = '\0';
    if (fd < 0)
        return;
    slurp(fd, text, sizeof text);
    for (const char *line = text; *line != '\0';) {
        const char *end = std::strchr(line, '\n');
        const size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
        const size_t n = std::strlen(name);
        if (length > n && std::strncmp(line, name, n) == 0 && line[n] == ':') {
            const char *v = line + n + 1;
            while (*v == ' ' || *v == '\t')
                ++v;
            std::snprintf(value, size, "%.*s", static_cast<int>(line + length - v), v);
            return;
        }
        line = end != nullptr ? end + 1 : line + length;
    }
}

// ktzd holds what it needs and no more once started: CAP_SYS_TIME alone, and no_new_privs.
void check_follower_privileges(pid_t follower, const char *zone)
{
    char uid[64], eff[32], prm[32], bnd[32], nnp[8], what[160];
    status_field(follower, "Uid", uid, sizeof uid);
    status_field(follower, "CapEff", eff, sizeof eff);
    status_field(follower, "CapPrm", prm, sizeof prm);
    status_field(follower, "CapBnd", bnd, sizeof bnd);
    status_field(follower, "NoNewPrivs", nnp, sizeof nnp);
    std::printf("ktz-boot: %s follower %d: Uid %s, CapEff %s, CapPrm %s, CapBnd %s, NoNewPrivs %s\n", zone, follower,
                uid, eff, prm, bnd, nnp);
    const char *time_alone = "0000000002000000";
    std::snprintf(what, sizeof what, "%s: the follower holds CAP_SYS_TIME alone and no_new_privs", zone);
    check(std::strcmp(eff, time_alone) == 0 && std::strcmp(prm, time_alone) == 0 &&
              std::strcmp(bnd, time_alone) == 0 && std::strcmp(nnp, "1") == 0,
          what);
}

// What one zone's run of ktzd across its change showed.
struct crossing {
    double change_ms = -1;  // from the change to the record showing it
    pid_t follower = 0;
    int err = -1;           // the follower's standard error
    int fat_failed = 0;     // FAT files that could not be written
};

// Starts ktzd for `zone` two seconds before its change at `change` (seconds since the epoch),
// from `before` to `after` minutes, and samples the record through the change: it must switch
// within 10 ms of it, and ktzd must move the clock by nothing, neither at its first write nor at
// the change. Writes the FAT files `fat_before` and `fat_after`, where named, on either side.
crossing cross_change(const char *zone, long long change, int before, int after, const char *said,
                      const char *fat_before = nullptr, const char *fat_after = nullptr)
{
    crossing c;
    char what[160];
    set_clock(change - 2);
    const long long offset_at_start = clock_offset();
    const result started = run_program("/ktzd", zone, nullptr, false, true);
    const struct timezone first = record();
    const long long offset_started = clock_offset();
    std::snprintf(what, sizeof what, "%s: ktzd returns 0 with the offset in force already written", zone);
    check(started.status == 0 && first.tz_minuteswest == before && std::strcmp(started.err, said) == 0, what);
    if (started.status != 0 || std::strcmp(started.err, said) != 0)
        std::printf("ktz-boot: ktzd %s: status %d, err [%s]\n", zone, started.status, started.err);
    std::printf("ktz-boot: %s: ktzd's first write moved the clock by %lld ns\n", zone, offset_started - offset_at_start);
    std::snprintf(what, sizeof what, "%s: ktzd's first write moved the clock by less than 1 ms", zone);
    check(std::llabs(offset_started - offset_at_start) < 1000000, what);
    c.follower = follower_of_init();
    c.err = started.follower_err;
    if (std::llabs(offset_started - offset_at_start) >= 1000000)
        return c;  // the change is no longer two seconds away

    if (fat_before != nullptr)
        c.fat_failed += write_fat(fat_before);
    sampler s(before, after, change * SECOND - 100000000);
    sleep_until(change * SECOND + 200000000);
    s.finish();
    const long long offset_after = clock_offset();
    if (fat_after != nullptr)
        c.fat_failed += write_fat(fat_after);
    const seen_change *switched = s.to(after);
    c.change_ms = switched != nullptr ? static_cast<double>(switched->real_ns - change * SECOND) / 1e6 : -1;
    std::printf("ktz-boot: %s: %ld reads, the record switched %+.3f ms after the change, which moved the clock by "
                "%lld ns\n",
                zone, s.reads, c.change_ms, offset_after - offset_started);
    std::snprintf(what, sizeof what, "%s: the record switched within 10 ms of the change", zone);
    check(switched != nullptr && c.change_ms >= 0 && c.change_ms < 10, what);
    std::snprintf(what, sizeof what, "%s: the sampler saw no record but %d and %d", zone, before, after);
    check(s.strays == 0, what);
    if (s.strays != 0)
        std::printf("ktz-boot: %ld stray records, the first {%d, %d}\n", s.strays, s.stray.tz_minuteswest,
                    s.stray.tz_dsttime);
    std::snprintf(what, sizeof what, "%s: the change moved the clock by less than 1 ms", zone);
    check(std::llabs(offset_after - offset_started) < 1000000, what);
    return c;
}

// Steps the clock to `t` and measures how soon the record shows `minutes` (ms), as the sampler sees it.
double step_to(long long t, int minutes, int other)
{
    sampler s(minutes, other);
    sleep_for_ms(20);  // the sampler running
    const long long stepped = nanoseconds(CLOCK_MONOTONIC);
    set_clock(t);
    sleep_for_ms(100);
    s.finish();
    const seen_change *switched = s.to(minutes);
    const double ms = switched != nullptr ? static_cast<double>(switched->mono_ns - stepped) / 1e6 : -1;
    char what[96];
    std::snprintf(what, sizeof what, "step to %lld: the record reads %d within 10 ms, nothing else seen", t, minutes);
    check(switched != nullptr && ms >= 0 && ms < 10 && s.strays == 0 && record().tz_minuteswest == minutes, what);
    return ms;
}

// Ends the follower with SIGTERM: it must end with status 0, the record left as written. What it
// said on standard error since it started, read from `err`, is shown where it did not.
void end_follower(pid_t follower, const char *zone, int err)
{
    const struct timezone was = record();
    int status = -1;
    const bool ended = follower > 0 && kill(follower, SIGTERM) == 0 && waitpid(follower, &status, 0) == follower;
    const struct timezone left = record();
    char said[4096];
    if (err >= 0)
        slurp(err, said, sizeof said);
    char what[96];
    std::snprintf(what, sizeof what, "%s: SIGTERM ends the follower with 0, the record as written", zone);
    const bool ok = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && same_record(left, was);
    if (!ok)
        std::printf("ktz-boot: %s: follower %d, %s, status %#x, record %d before and %d after; it said [%s]\n", zone,
                    follower, ended ? "waited for" : "not waited for", status, was.tz_minuteswest,
                    left.tz_minuteswest, err >= 0 ? said : "");
    check(ok, what);
}

// Whether the record comes to read `minutes` within a second: a guest that the host leaves without
// a CPU for a while may take longer than a device to get there.
bool record_reads(int minutes)
{
    for (int i = 0; i < 100 && record().tz_minuteswest != minutes; ++i)
        sleep_for_ms(10);
    return record().tz_minuteswest == minutes;
}

// Whether process `pid` is asleep within a second. Setting the clock wakes the follower before
// the call returns, so the follower asleep after a step has dealt with it.
bool asleep_soon(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    for (int i = 0; i < 1000; ++i) {
        char stat[512] = {};
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        slurp(fd, stat, sizeof stat);
        const char *end = std::strrchr(stat, ')');
        if (end != nullptr && end[1] == ' ' && end[2] == 'S')
            return true;
        sleep_for_ms(1);
    }
    return false;
}

// Starts ktzd Europe/Berlin as the first write since boot, which must move the clock by nothing,
// and steps the clock across the change at `change` and back; then ends it.
void warm_up(long long change, int before, int after)
{
    set_clock(change - 2);
    const long long offset_at_start = clock_offset();
    const result started = run_program("/ktzd", "Europe/Berlin", nullptr, false, true);
    const long long moved = clock_offset() - offset_at_start;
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

// ktzd as a device runs it, on a clock set just before real changes of summer time and stepped
// across them, with FAT files written after each.
[[noreturn]] void ktzd_boot()
{
    pin_to_cpu(0, 0);
    const bool loaded = load_fat_modules();
    char device[32] = {};
    mkdir("/fat", 0755);
    check(loaded && attach_image(device, sizeof device) && mount(device, "/fat", "vfat", 0, nullptr) == 0,
          "FAT image mounted");

    // Europe/Berlin, 2027-03-28 01:00:00 UTC: -60 to -120 minutes. First a run stepped across the
    // change, unmeasured: qemu translates the code of ktzd's wake-up on its first run, which
    // costs an emulated guest milliseconds that no device spends.
    warm_up(1806195600, -60, -120);
    const crossing berlin = cross_change("Europe/Berlin", 1806195600, -60, -120,
                                         "tz_minuteswest set to -60, next change at 2027-03-28 01:00:00 UTC\n",
                                         "/fat/before.txt", "/fat/after.txt");
    if (berlin.follower > 0)
        check_follower_privileges(berlin.follower, "Europe/Berlin");
    const double to_winter = step_to(1800000000, -60, -120);  // 2027-01-15 08:00:00 UTC
    int failed = berlin.fat_failed + write_fat("/fat/stepped-winter.txt");
    const double to_summer = step_to(1814356800, -120, -60);  // 2027-06-30 12:00:00 UTC
    failed += write_fat("/fat/stepped-summer.txt");
    // Two steps back to back, the second while ktzd still deals with the first: it follows the
    // last, and goes on. On a CPU of its own, it deals with the first as the second comes, at
    // one point or another of its work as the pause between them grows.
    pin_to_cpu(berlin.follower, last_cpu());
    bool followed = true;
    for (int i = 0; i < 20 && followed; ++i) {
        set_clock(1800000000);
        const struct timespec pause = {0, i * 25000L};
        nanosleep(&pause, nullptr);
        set_clock(1814356800);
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
    const double change = berlin.change_ms > sydney.change_ms ? berlin.change_ms : sydney.change_ms;
    const double steps = to_winter > to_summer ? to_winter : to_summer;
    std::printf("ktz-boot: timing change %+.2f ms, steps %+.2f ms\n", change, steps);
    std::printf("ktz-boot: fat %+lld -> %+lld\n", before, after);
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

// The check run once an init system has booted: the clock moved by less than 1 ms since
// hand_over noted its offset.
void check_clock_unmoved()
{
    long long at_boot = 0;
    FILE *f = std::fopen(OFFSET_FILE, "r");
    const bool noted = f != nullptr && std::fscanf(f, "%lld", &at_boot) == 1;
    if (f != nullptr)
        std::fclose(f);
    const long long moved = clock_offset() - at_boot;
    std::printf("ktz-boot: the clock moved by %lld ns since init took over\n", moved);
    check(noted && std::llabs(moved) < 1000000, "the clock moved by less than 1 ms");
}

// "init check", run by the init system once it has booted: the record, the clock, and the file
// written on /fat right after its mount, read back in UTC.
[[noreturn]] void check_init_system()
{
    to_console();
    std::printf("\nktz-boot: check\n");
    const struct timezone now = record();
    std::printf("ktz-boot: record {%d, %d}\n", now.tz_minuteswest, now.tz_dsttime);
    check(same_record(now, {-480, 0}), "record is {-480, 0}");
    check_clock_unmoved();
    check(synchronised(), "the clock is still synchronised");

    const bool remounted = remount_in_utc();
    const long long fat = fat_offset_minutes("mounted.txt");
    std::printf("ktz-boot: fat %+lld\n", fat);
    check(remounted && fat == 480, "the file written right after the mount: +480 minutes");
    power_off();
}

// --- ktzd started by an init system ----------------------------------------------------------

const char BERLIN[] = "CET-1CEST,M3.5.0,M10.5.0/3";
const char SYDNEY[] = "AEST-10AEDT,M10.1.0,M4.1.0/3";

// The minutes west that the C library puts in force at `t` for POSIX TZ string `tz`.
int c_library_minutes(const char *tz, time_t t)
{
    setenv("TZ", tz, 1);
    tzset();
    struct tm tm{};
    localtime_r(&t, &tm);
    return static_cast<int>(-tm.tm_gmtoff / 60);
}

// The processes named ktzd.
int ktzd_processes(pid_t *pids, int most)
{
    int n = 0;
    DIR *proc = opendir("/proc");
    while (const dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        char path[64], comm[32] = {};
        std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
        const int fd = pid > 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
        if (fd < 0)
            continue;
        slurp(fd, comm, sizeof comm);
        if (std::strcmp(comm, "ktzd\n") == 0 && n < most)
            pids[n++] = pid;
    }
    if (proc != nullptr)
        closedir(proc);
    return n;
}

// The one ktzd running, or 0 where there is none or more than one.
pid_t the_follower()
{
    pid_t pids[4];
    return ktzd_processes(pids, 4) == 1 ? pids[0] : 0;
}

// Runs BusyBox init's script with `action`, as an administrator or a setup screen does.
int run_script(const char *action)
{
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sh", "sh", "/etc/init.d/S01ktz", action, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The boot with ktzd as its init system starts it for Europe/Berlin: the offset in force for the
// guest's date, before the FAT mount; a follower that holds CAP_SYS_TIME alone, no_new_privs and,
// under systemd, the unit's seccomp filter; and a step across a change followed at once. Then,
// under systemd, the unit restarted when its follower dies; under BusyBox, the script restarting
// ktzd for the zone a setup screen wrote, and stopping it.
[[noreturn]] void check_follower_at_boot(bool systemd)
{
    to_console();
    std::printf("\nktz-boot: check\n");
    const time_t now = time(nullptr);
    const int expected = c_library_minutes(BERLIN, now);
    const struct timezone found = record();
    std::printf("ktz-boot: record {%d, %d}, Europe/Berlin's offset now %d\n", found.tz_minuteswest, found.tz_dsttime,
                expected);
    check(same_record(found, {expected, 0}), "the record holds Europe/Berlin's offset in force now");
    check_clock_unmoved();

    const bool remounted = remount_in_utc();
    const long long fat = fat_offset_minutes("mounted.txt");
    std::printf("ktz-boot: fat %+lld\n", fat);
    check(remounted && fat == -expected, "the file written right after the mount carries the offset in force");

    const pid_t follower = the_follower();
    check(follower > 0, "one ktzd follows the zone");
    if (follower > 0) {
        check_follower_privileges(follower, "Europe/Berlin");
        char seccomp[8];
        status_field(follower, "Seccomp", seccomp, sizeof seccomp);
        std::printf("ktz-boot: the follower's Seccomp: %s\n", seccomp);
        char uid[64];
        status_field(follower, "Uid", uid, sizeof uid);
        if (systemd)
            check(std::strcmp(seccomp, "2") == 0 && std::atoi(uid) > 0,
                  "the follower runs as the unit's user, under its seccomp filter");
    }

    // Across the next change: to summer time from winter, or back.
    const long long to = expected == -60 ? 1814356800 : 1800000000;  // 2027-06-30 or 2027-01-15
    const int after = c_library_minutes(BERLIN, static_cast<time_t>(to));
    const double ms = step_to(to, after, expected);
    std::printf("ktz-boot: timing steps %+.2f ms\n", ms);

    if (systemd) {
        // Restart=on-failure: a follower killed is started again, for the same zone.
        if (follower > 0)
            kill(follower, SIGKILL);
        pid_t again = 0;
        for (int i = 0; i < 50 && (again == 0 || again == follower); ++i) {
            sleep_for_ms(100);
            again = the_follower();
        }
        check(follower > 0 && again > 0 && again != follower && record().tz_minuteswest == after,
              "systemd starts ktzd again when it dies, and the record stays right");
    } else {
        // A setup screen writes another zone and restarts the script: one follower, of the new zone.
        FILE *zone = std::fopen("/etc/default/ktz", "w");
        const bool rewritten = zone != nullptr && std::fputs("KTZ_ZONE=Australia/Sydney\n", zone) >= 0 &&
                               std::fclose(zone) == 0;
        const int restarted = run_script("restart");
        sleep_for_ms(200);
        const pid_t sydney = the_follower();
        const int sydney_now = c_library_minutes(SYDNEY, time(nullptr));
        std::printf("ktz-boot: after restart: record %d, Australia/Sydney's offset now %d\n", record().tz_minuteswest,
                    sydney_now);
        check(rewritten && restarted == 0 && sydney > 0 && sydney != follower &&
                  record().tz_minuteswest == sydney_now,
              "restart after the zone file changed: one ktzd, following the new zone");
        const int stopped = run_script("stop");
        sleep_for_ms(200);
        pid_t left[4];
        check(stopped == 0 && ktzd_processes(left, 4) == 0 && record().tz_minuteswest == sydney_now,
              "stop ends ktzd, the record as it last wrote it");
    }
    power_off();
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "write-fat") == 0)
        return write_fat(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "check") == 0) {
        if (booted_with("ktz_boot=busybox-init-ktzd") || booted_with("ktz_boot=systemd-ktzd"))
            check_follower_at_boot(booted_with("ktz_boot=systemd-ktzd"));
        check_init_system();
    }

    const struct timezone boot = start();
    if (booted_with("ktz_boot=control"))
        control();
    if (booted_with("ktz_boot=ktzd"))
        ktzd_boot();
    if (booted_with("ktz_boot=busybox-init") || booted_with("ktz_boot=busybox-init-ktzd"))
        hand_over("/sbin/init");
    if (booted_with("ktz_boot=systemd") || booted_with("ktz_boot=systemd-ktzd"))
        hand_over("/lib/systemd/systemd");
    ktz_boot(boot);
}
