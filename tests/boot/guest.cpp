// What every kind of booted guest shares (guest.h).
#include "guest.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/loop.h>
#include <linux/filter.h>
#include <linux/module.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/timex.h>
#include <sys/utsname.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "raw_record.h"

namespace {

// Failed checks so far in this process, which power_off turns into the verdict. It is a plain int,
// so check belongs on the main thread; the sampling and watching threads below leave it alone. An
// exec starts a new program and loses the count.
int failures = 0;

}  // namespace

// A failure is printed and counted but does not stop the guest, so later checks still run and must
// cope with what an earlier one left undone.
void check(bool ok, const char *what)
{
    std::printf("ktz-boot: %s %s\n", ok ? "ok" : "FAIL", what);
    failures += ok ? 0 : 1;
}

// With `by` null, or a command that fails, the kernel is asked to power off at once.
[[noreturn]] void power_off(const char *const *by)
{
    std::printf("ktz-boot: verdict %s (%d failed)\n", failures == 0 ? "PASS" : "FAIL", failures);
    // Neither reboot nor _exit writes out stdio's buffer, so the verdict has to be flushed here.
    std::fflush(stdout);
    sync();
    // The init system's shutdown powers off; should it not, within a minute, this does.
    if (by != nullptr && run_argv(by).status == 0)
        sleep_for_ms(60000);
    // Does not return when it works; the exit status below serves a process that is not allowed to
    // power off.
    reboot(RB_POWER_OFF);
    _exit(failures == 0 ? 0 : 1);
}

// Takes over `fd` and closes it in every case. Reading stops at the end, at an error, or when size
// - 1 bytes are in, and what is left over is lost. On a non-blocking descriptor an empty pipe
// counts as an error, which run_argv uses to read from a program that still runs. `size` must be
// at least 1.
void slurp(int fd, char *buf, size_t size)
{
    size_t used = 0;
    ssize_t n;
    while (used + 1 < size && (n = read(fd, buf + used, size - 1 - used)) > 0)
        used += static_cast<size_t>(n);
    buf[used] = '\0';
    close(fd);
}

bool booted_with(const char *word)
{
    char line[4096] = {};
    const int fd = open("/proc/cmdline", O_RDONLY);
    if (fd < 0)
        return false;
    slurp(fd, line, sizeof line);
    // The search moves on by one character after a hit that is only part of a word: for "fat" in
    // "nofat fat", the hit at 2 has an "o" before it and is passed over, and the one at 6 counts.
    for (const char *at = std::strstr(line, word); at != nullptr; at = std::strstr(at + 1, word)) {
        const char end = at[std::strlen(word)];
        if ((at == line || at[-1] == ' ') && (end == ' ' || end == '\n' || end == '\0'))
            return true;
    }
    return false;
}

void to_console()
{
    const int fd = open("/dev/console", O_RDWR);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
    }
    // Each line reaches the console as it ends, so a guest that hangs has still shown how far it
    // came. setvbuf must come before the first output on the stream, so start prints nothing until
    // this has run.
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

// The mounts come first because to_console needs /dev and most of the later helpers need /proc.
// Returns the record as found, before anything here has written it.
struct timezone start()
{
    mkdir("/dev", 0755);
    mkdir("/proc", 0555);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mount("proc", "/proc", "proc", 0, nullptr);
    to_console();
    std::printf("\nktz-boot: start\n");  // on a line of its own, after what the firmware printed

    // A status of 0 clears STA_UNSYNC. The error bounds, in microseconds, are set small with it,
    // since the kernel lets maxerror grow with time and marks the clock unsynchronised again once
    // it is too large.
    struct timex sync {};
    sync.modes = ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
    sync.status = 0;
    sync.maxerror = 1000;
    sync.esterror = 100;
    check(adjtimex(&sync) != -1 && synchronised(), "clock marked synchronised");

    struct utsname system {};
    uname(&system);
    std::printf("ktz-boot: release %s\n", system.release);

    const struct timezone boot = record();
    std::printf("ktz-boot: record at boot {%d, %d}\n", boot.tz_minuteswest, boot.tz_dsttime);
    check(same_record(boot, {0, 0}), "record at boot is {0, 0}");
    return boot;
}

// --- The record and the clock -----------------------------------------------------------------

const char BERLIN[] = "CET-1CEST,M3.5.0,M10.5.0/3";
// A minus in a POSIX zone means east of Greenwich, so the record's minutes west are -600 in
// standard time and -660 in summer time. Summer time runs from October to April, across the turn
// of the year, the other way round from Berlin's.
const char SYDNEY[] = "AEST-10AEDT,M10.1.0,M4.1.0/3";

struct timezone record()
{
    // Filled in beforehand, so that a read which stores nothing gives a value that can be told
    // from a record.
    struct timezone tz = UNREAD_RECORD;
    raw_read_record(&tz);
    return tz;
}

// The uses here compare two readings: their difference shows whether the clock was set in between,
// whatever time passed.
long long realtime_offset()
{
    return read_clock_offset(200).ns;
}

bool synchronised()
{
    // With no modes set, adjtimex changes nothing and only reports.
    struct timex tx {};
    return adjtimex(&tx) != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
}

// Takes whole seconds, unlike sleep_until, and lands on the start of that second. It fails without
// CAP_SYS_TIME.
bool set_clock(long long t)
{
    const struct timespec at = {static_cast<time_t>(t), 0};
    return clock_settime(CLOCK_REALTIME, &at) == 0;
}

// Takes nanoseconds since 1970, so callers multiply their seconds by SECOND.
void sleep_until(long long t)
{
    const struct timespec at = {static_cast<time_t>(t / SECOND), static_cast<long>(t % SECOND)};
    // The instant is absolute, so sleeping again after a signal does not lengthen the wait, and
    // one already past returns at once. The error is the return value here, not errno.
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

void sleep_for_ms(long long ms)
{
    // 1500 ms becomes 1 s and 500000000 ns. A signal ends the sleep early, which the polling loops
    // bear.
    const struct timespec d = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1000000)};
    nanosleep(&d, nullptr);
}

// A guest that the host leaves without a CPU for a while may take longer than a device to get there.
bool record_reads(int minutes)
{
    // A hundred tries of 10 ms, about a second in all, ending early once the value is there.
    for (int i = 0; i < 100 && record().tz_minuteswest != minutes; ++i)
        sleep_for_ms(10);
    return record().tz_minuteswest == minutes;
}

// --- Programs ---------------------------------------------------------------------------------

namespace {

// Looked at in the child after fork, just before its program starts. A seccomp filter cannot be
// taken off again, so it is never put on the guest's own process.
bool time64_refused = false;  // refuse_time64_to_programs

// Puts the filter of refuse_time64_to_programs on this process, where it is asked for and the
// target has the calls: whether it could.
bool filter_time64()
{
#ifdef SYS_clock_gettime64
    if (!time64_refused)
        return true;
    // The calls with 64-bit times that Linux 5.1 added on 32-bit targets are numbered as one run,
    // clock_gettime64 to sched_rr_get_interval_time64.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, SYS_clock_gettime64, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, SYS_sched_rr_get_interval_time64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // How the jumps run: a number below the first call skips two statements to ALLOW, one above
    // the last skips one to ALLOW, and those between fall through to the ENOSYS return. An offset
    // counts statements after the jump, so adding a statement means counting them again.
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The filter lasts through exec and passes to the program's own children. ENOSYS is what an
    // older kernel would answer, which sends a C library to its older calls. Without no_new_privs,
    // this needs CAP_SYS_ADMIN.
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
#else
    // A target without these calls has nothing to refuse: fine where nobody asked, a failure where
    // somebody did.
    return !time64_refused;
#endif
}

}  // namespace

// Holds for programs started after it by run_argv or start_program, and there is no way back.
void refuse_time64_to_programs()
{
    time64_refused = true;
}

// Needs refuse_time64_to_programs called first; otherwise filter_time64 puts no filter on, the
// second call succeeds and the answer is false. The trial runs in a child because the filter stays
// for life.
bool time64_refused_here()
{
#ifdef SYS_clock_gettime64
    const pid_t child = fork();
    if (child == 0) {
        // Two of them, as the call writes a 64-bit time of 16 bytes and a 32-bit target's timespec
        // may hold only 8.
        struct timespec t[2] = {};
        // Tried before the filter too: if the kernel itself lacked the call, ENOSYS afterwards
        // would prove nothing about the filter.
        const bool refused = syscall(SYS_clock_gettime64, CLOCK_REALTIME, &t) == -1 && errno == ENOSYS;
        _exit(filter_time64() && syscall(SYS_clock_gettime64, CLOCK_REALTIME, &t) == -1 && errno == ENOSYS &&
                      !refused && clock_gettime(CLOCK_REALTIME, t) == 0
                  ? 0
                  : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#else
    return false;
#endif
}

// Runs a program to its end and collects both streams and its status. A pipe that cannot be made
// gives the result as constructed.
result run_argv(const char *const *argv, bool without_sys_time, bool leaves_follower)
{
    int out[2], err[2];
    result r;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return r;
    const pid_t child = fork();
    if (child == 0) {
        // dup2's copies do not carry close-on-exec, so the program keeps 1 and 2 and loses the
        // four pipe ends.
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Dropped from the bounding set, the capability cannot come back to root at exec. 126
        // marks a failed preparation and 127 a failed exec, as a shell has it.
        if ((without_sys_time && prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0) || !filter_time64())
            _exit(126);
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    // While the parent held a write end itself, slurp would never see the end of the pipe.
    close(out[1]);
    close(err[1]);
    // Returns when the last holder of the pipe has closed it, so a program that leaves a daemon
    // behind must have that daemon let go of standard output.
    slurp(out[0], r.out, sizeof r.out);
    int status = 0;
    waitpid(child, &status, 0);
    if (leaves_follower) {
        // The follower keeps its standard error open, so there is no end to wait for:
        // non-blocking, slurp takes what the finished starter wrote and stops. The copy refers to
        // the same pipe and outlives slurp's close; end_follower reads the rest from it and closes
        // it.
        fcntl(err[0], F_SETFL, O_NONBLOCK);
        r.follower_err = dup(err[0]);
    }
    slurp(err[0], r.err, sizeof r.err);
    // A program ended by a signal gives 128 and its number, so SIGKILL, which is 9, reads as 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

result run_program(const char *program, const char *a, const char *b, bool without_sys_time, bool leaves_follower)
{
    // A null `a` ends the arguments there, and `b` is dropped with it.
    const char *const argv[] = {program, a, a != nullptr ? b : nullptr, nullptr};
    return run_argv(argv, without_sys_time, leaves_follower);
}

result ktz(const char *a, const char *b, bool without_sys_time)
{
    return run_program("/ktz", a, b, without_sys_time);
}

void expect_run(const result &r, int status, const char *out, const char *err, const char *what)
{
    // Both streams must match to the last byte, newline included; any difference prints what came
    // instead.
    const bool ok = r.status == status && std::strcmp(r.out, out) == 0 && std::strcmp(r.err, err) == 0;
    if (!ok)
        std::printf("ktz-boot: %s: status %d, out [%s], err [%s]\n", what, r.status, r.out, r.err);
    check(ok, what);
}

// --- FAT ----------------------------------------------------------------------------------------

bool load_modules(const char *group)
{
    char path[128];
    std::snprintf(path, sizeof path, "/modules/%s.order", group);
    FILE *order = std::fopen(path, "r");
    if (order == nullptr) {
        std::printf("ktz-boot: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    bool loaded = true;
    char name[96];
    // The order of the list counts: finit_module does not load what a module depends on, so that
    // must stand earlier in the file. The width of 95 leaves room for the NUL in `name`.
    while (std::fscanf(order, "%95s", name) == 1) {
        std::snprintf(path, sizeof path, "/modules/%s", name);
        const size_t length = std::strlen(name);
        // The flag asks the kernel to unpack the file itself. The length is tested first so that
        // the suffix cannot start before the name does.
        const int flags = length > 3 && std::strcmp(name + length - 3, ".xz") == 0 ? MODULE_INIT_COMPRESSED_FILE : 0;
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        // EEXIST means the module is loaded already, which is as good. After a real failure the
        // loop goes on, so one run prints each module that would not load.
        if (fd < 0 || (syscall(SYS_finit_module, fd, "", flags) != 0 && errno != EEXIST)) {
            std::printf("ktz-boot: loading %s: %s\n", path, std::strerror(errno));
            loaded = false;
        }
        if (fd >= 0)
            close(fd);
    }
    std::fclose(order);
    return loaded;
}

bool load_fat_modules()
{
    return load_modules("fat");
}

// Writes the loop device's path into `device`; the text is set even when attaching fails, so go by
// the result.
bool attach_image(const char *image_path, char *device, size_t size)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    // Names a free device without reserving it, which is enough while one process attaches at a
    // time.
    const int n = control < 0 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
    if (control >= 0)
        close(control);
    if (n < 0)
        return false;
    std::snprintf(device, size, "/dev/loop%d", n);
    const int loop = open(device, O_RDWR | O_CLOEXEC);
    const int image = open(image_path, O_RDWR | O_CLOEXEC);
    // The loop device holds the image by its own reference, so both descriptors can be closed and
    // the image stays attached.
    const bool attached = loop >= 0 && image >= 0 && ioctl(loop, LOOP_SET_FD, image) == 0;
    if (image >= 0)
        close(image);
    if (loop >= 0)
        close(loop);
    return attached;
}

bool mount_fat()
{
    char device[32] = {};
    mkdir("/fat", 0755);
    // Mounted without a tz option, vfat converts its local timestamps by the kernel's record,
    // which is what lets the files show the record.
    return attach_image("/fat.img", device, sizeof device) && mount(device, "/fat", "vfat", 0, nullptr) == 0;
}

// Puts the UTC second into the file as text, while the driver stamps the file's time by the
// record; offset_minutes later compares the two. Returns 0 for success, in the manner of an exit
// status.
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

// FAT keeps time in steps of two seconds, well within a minute. Read only on a read-only mount:
// reading on the device's mount would mark the file's access date for writing, and the driver
// would stamp it anew with the record as it is then.
long long offset_minutes(const char *path)
{
    long long written = -1;
    FILE *f = std::fopen(path, "r");
    const bool read = f != nullptr && std::fscanf(f, "%lld", &written) == 1;
    if (f != nullptr)
        std::fclose(f);
    struct stat st {};
    // -99999 is no possible offset, so an unreadable file cannot pass for a measured one.
    if (!read || stat(path, &st) != 0)
        return -99999;
    // On a mount that reads times as UTC, a file stamped under a record of -60 shows an hour too
    // late: 3600 s gives 60. Two seconds lost to FAT's steps make 3598 / 60 = 59.97, still rounded
    // to 60.
    return std::llround(static_cast<double>(st.st_mtime - written) / 60.0);
}

long long fat_offset_minutes(const char *name)
{
    char path[64];
    std::snprintf(path, sizeof path, "/fat/%s", name);
    return offset_minutes(path);
}

bool remount_in_utc()
{
    char device[32] = {};
    // Unmounting first gets everything written into the image before it is attached again and
    // read. With tz=UTC the stored local time comes out unconverted, whatever the record says by
    // then.
    return umount("/fat") == 0 && attach_image("/fat.img", device, sizeof device) &&
           mount(device, "/fat", "vfat", MS_RDONLY, "tz=UTC") == 0;
}

// --- The record sampled, beside a reference wake-up -------------------------------------------

int last_cpu()
{
    // On a guest with one CPU this is 0, and the sampler then shares it with ktzd and the
    // reference.
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1;
}

// A `who` of 0 is the calling thread. The result is not looked at, so a pid that has gone is
// passed over quietly.
void pin_to_cpu(pid_t who, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(who, sizeof set, &set);
}

// An instant no guest reaches: a reference armed for it wakes only when the clock is set.
constexpr long long NO_INSTANT = 1LL << 40;

// Starts two threads: one sleeps until the awaited event and raises a flag, the other reads the
// record without pause and notes the time of each change and of that flag. The constructor returns
// once the reference is armed, not once sampling has begun; started waits for that.
sampler::sampler(int a, int b, long long from, long long reference_at, const char *reference_dir)
    : allowed{a, b}, unwait(eventfd(0, EFD_CLOEXEC))
{
    // The reference, on the first CPU with the guest's init and ktzd, armed before anything the
    // sampler watches can happen.
    waker = std::thread([this, reference_at, reference_dir] {
        pin_to_cpu(0, 0);
        int timer = -1;
        bool armed = false;
        if (reference_dir != nullptr) {
            timer = inotify_init1(IN_CLOEXEC);
            // With a directory given, the reference waits for a file renamed into it instead of
            // for an instant.
            armed = timer >= 0 && inotify_add_watch(timer, reference_dir, IN_MOVED_TO) >= 0;
        } else {
            timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
            struct itimerspec at {};
            at.it_value.tv_sec = static_cast<time_t>(reference_at > 0 ? reference_at : NO_INSTANT);
            // The cancel flag makes the descriptor readable when the clock is set, so a reference
            // armed for NO_INSTANT serves step_to. With a real instant it wakes at whichever comes
            // first.
            armed =
                timer >= 0 && timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &at, nullptr) == 0;
        }
        // Raised even when arming failed, or the constructor would wait for ever. The reference
        // then never wakes, its time stays unset and in_time fails.
        reference_armed = true;
        struct pollfd fds[2] = {{timer, POLLIN, 0}, {unwait, POLLIN, 0}};
        if (armed && poll(fds, 2, -1) == 1 && fds[0].revents != 0)
            reference_woke = true;
        if (timer >= 0)
            close(timer);
    });
    while (!reference_armed)
        sched_yield();
    thread = std::thread([this, from] {
        pin_to_cpu(0, last_cpu());
        // `from` is in nanoseconds; 0 or less starts sampling at once.
        if (from > 0)
            sleep_until(from);
        // The clocks are read only once something is seen, right after the read that saw it:
        // reading a clock source such as x86's HPET is emulated I/O that holds qemu's one lock,
        // which the other CPU's timer interrupt needs too.
        int last = record().tz_minuteswest;
        // Stored before `sampling` is raised, so a caller back from started finds it set.
        first = last;
        sampling = true;
        bool woke = false;
        while (!stop.load(std::memory_order_relaxed)) {
            const struct timezone tz = record();
            const bool reference_now = !woke && reference_woke.load(std::memory_order_relaxed);
            ++reads;
            // Counts each read of a value outside the two allowed and keeps the first such record
            // for the message.
            if (tz.tz_minuteswest != allowed[0] && tz.tz_minuteswest != allowed[1] && strays++ == 0)
                stray = tz;
            // Recording ends after 16 changes, which keeps the index into `seen` at 15 at most.
            const bool changed = tz.tz_minuteswest != last && changes.load() < 16;
            if (!changed && !reference_now)
                continue;
            // Both clocks are noted: time_change compares real time with the change's instant,
            // while step_to needs the monotonic one, as setting the clock makes real time jump.
            const seen_change now = {tz.tz_minuteswest, nanoseconds(CLOCK_REALTIME), nanoseconds(CLOCK_MONOTONIC)};
            if (reference_now) {
                // Filled in before reference_seen is raised, since await reads the flag from
                // another thread.
                reference = now;
                woke = true;
                reference_seen = true;
            }
            if (changed) {
                // The entry is written before the count goes up, so that a reader in to() never
                // reaches one that is half written.
                seen[changes.load()] = now;
                changes.fetch_add(1);
                last = tz.tz_minuteswest;
            }
        }
    });
}

// The latest change to that value: after -60, -120, -60 it gives the last. The value found when
// sampling began is no change, so a record that never moved gives null.
const seen_change *sampler::to(int minutes) const
{
    for (int i = changes.load() - 1; i >= 0; --i) {
        if (seen[i].minutes == minutes)
            return &seen[i];
    }
    return nullptr;
}

void sampler::started() const
{
    while (!sampling)
        sleep_for_ms(1);
}

void sampler::await(int minutes) const
{
    // Waits about two seconds at most for both the reference and the change, then returns either
    // way; the caller must test what came.
    for (int i = 0; i < 200 && (reference_seen.load() == false || to(minutes) == nullptr); ++i)
        sleep_for_ms(10);
}

// Stops and joins both threads, after which the results can be read without a race. The joinable
// tests make a second call do nothing.
void sampler::finish()
{
    stop = true;
    if (thread.joinable())
        thread.join();
    if (waker.joinable()) {
        const uint64_t one = 1;
        // Wakes the waker's poll, which has no timeout: without this the join would hang when the
        // awaited event never came.
        if (write(unwait, &one, sizeof one) != sizeof one)
            std::printf("ktz-boot: the reference could not be stopped: %s\n", std::strerror(errno));
        waker.join();
        close(unwait);
    }
}

bool in_time(const timing &t)
{
    // A time of -1 stands for never seen, and a switch before the change is negative as well, so
    // both fail. The limit moves with the reference, so a slow host that delays both wake-ups
    // alike is not held against ktzd.
    return t.ktzd_ms >= 0 && t.reference_ms >= 0 && t.ktzd_ms <= t.reference_ms + REFERENCE_MARGIN_MS;
}

const char *timing_text(const timing &t, char *text, size_t size)
{
    std::snprintf(text, size, "%+.2f ms (reference %+.2f ms)", t.ktzd_ms, t.reference_ms);
    return text;
}

timing worse(const timing &a, const timing &b)
{
    // One that is not in time outranks one that is; when neither is, `a` stays.
    if (!in_time(a) || !in_time(b))
        return in_time(a) ? b : a;
    // What counts is the lag behind the reference: 5 ms against 4 is 1, 3 ms against 1 is 2, so
    // the second is worse.
    return a.ktzd_ms - a.reference_ms >= b.ktzd_ms - b.reference_ms ? a : b;
}

// The clock must stand a little before `change`, by more than the half second at which sampling
// starts, with the record still at `before`.
timing time_change(const char *zone, long long change, int before, int after)
{
    const long long offset_before = realtime_offset();
    sampler s(before, after, change * SECOND - 500000000, change);
    // Sleeps to a tenth of a second past the change; await then allows up to two seconds more for
    // a late switch.
    sleep_until(change * SECOND + 100000000);
    s.await(after);
    s.finish();
    // The offset is taken on both sides because writing the zone can shift the system clock itself
    // in Linux, which a follower must not cause.
    const long long moved = realtime_offset() - offset_before;
    const seen_change *switched = s.to(after);
    timing ms;
    // Nanoseconds to milliseconds: a switch seen 2500000 ns after the change prints as +2.50 ms.
    ms.ktzd_ms = switched != nullptr ? static_cast<double>(switched->real_ns - change * SECOND) / 1e6 : -1;
    ms.reference_ms = s.reference.real_ns >= 0 ? static_cast<double>(s.reference.real_ns - change * SECOND) / 1e6 : -1;
    char what[160], text[64];
    timing_text(ms, text, sizeof text);
    std::printf("ktz-boot: %s: %ld reads, the record switched %s after the change, which moved the clock by %lld ns\n",
                zone, s.reads, text, moved);
    std::snprintf(what, sizeof what, "%s: the record switched in time for the change, %s", zone, text);
    check(in_time(ms), what);
    std::snprintf(what, sizeof what, "%s: the sampler started before the change, the record %d", zone, before);
    // A sampler that came too late would find the new value already there and see no switch at
    // all, which this tells apart from a late ktzd.
    check(s.first == before, what);
    std::snprintf(what, sizeof what, "%s: the sampler saw no record but %d and %d", zone, before, after);
    check(s.strays == 0, what);
    if (s.strays != 0)
        std::printf("ktz-boot: %ld stray records, the first {%d, %d}\n", s.strays, s.stray.tz_minuteswest,
                    s.stray.tz_dsttime);
    std::snprintf(what, sizeof what, "%s: the change moved the clock by less than 1 ms", zone);
    check(std::llabs(moved) < 1000000, what);
    return ms;
}

// `t` is in seconds. The record must read `other` beforehand: if it already reads `minutes`, no
// change is seen and the timing fails.
timing step_to(long long t, int minutes, int other)
{
    sampler s(minutes, other);
    // Sampling must be under way before the clock is set, or the change could come before the
    // first read.
    s.started();
    // Setting the clock does not move the monotonic one, so the delay can be measured across the
    // step.
    const long long stepped = nanoseconds(CLOCK_MONOTONIC);
    set_clock(t);
    s.await(minutes);
    s.finish();
    const seen_change *switched = s.to(minutes);
    timing ms;
    ms.ktzd_ms = switched != nullptr ? static_cast<double>(switched->mono_ns - stepped) / 1e6 : -1;
    ms.reference_ms = s.reference.mono_ns >= 0 ? static_cast<double>(s.reference.mono_ns - stepped) / 1e6 : -1;
    char what[160], text[64];
    std::snprintf(what, sizeof what, "step to %lld: the record reads %d in time, %s, nothing else seen", t, minutes,
                  timing_text(ms, text, sizeof text));
    check(in_time(ms) && s.strays == 0 && record().tz_minuteswest == minutes, what);
    return ms;
}

// --- ktzd's followers -------------------------------------------------------------------------

void status_field(pid_t pid, const char *name, char *value, size_t size)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    char text[4096] = {};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    // Emptied before the open is tested, so a process that has gone gives "" and not what the
    // buffer held.
    value[0] = '\0';
    if (fd < 0)
        return;
    slurp(fd, text, sizeof text);
    for (const char *line = text; *line != '\0';) {
        const char *end = std::strchr(line, '\n');
        const size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
        const size_t n = std::strlen(name);
        // The colon must follow the name at once: "Uid" finds "Uid:" at the start of a line, but
        // not a longer name that begins alike.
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

// Makes one check of the capabilities and no_new_privs, and a second of the user unless
// uid_expected is negative. A field that could not be read is empty and fails the comparison.
void check_follower_privileges(pid_t follower, const char *zone, int uid_expected)
{
    char uid[64], eff[32], prm[32], bnd[32], nnp[8], what[160];
    status_field(follower, "Uid", uid, sizeof uid);
    status_field(follower, "CapEff", eff, sizeof eff);
    status_field(follower, "CapPrm", prm, sizeof prm);
    status_field(follower, "CapBnd", bnd, sizeof bnd);
    status_field(follower, "NoNewPrivs", nnp, sizeof nnp);
    std::printf("ktz-boot: %s follower %d: Uid %s, CapEff %s, CapPrm %s, CapBnd %s, NoNewPrivs %s\n", zone, follower,
                uid, eff, prm, bnd, nnp);
    // Bit 25, CAP_SYS_TIME, alone in a mask of 16 hex digits. The bounding set is compared too, so
    // the follower could not gain more through an exec.
    const char *time_alone = "0000000002000000";
    std::snprintf(what, sizeof what, "%s: the follower holds CAP_SYS_TIME alone and no_new_privs", zone);
    check(std::strcmp(eff, time_alone) == 0 && std::strcmp(prm, time_alone) == 0 && std::strcmp(bnd, time_alone) == 0 &&
              std::strcmp(nnp, "1") == 0,
          what);
    if (uid_expected >= 0) {
        char ids[64];
        std::snprintf(ids, sizeof ids, "%d\t%d\t%d\t%d", uid_expected, uid_expected, uid_expected, uid_expected);
        std::snprintf(what, sizeof what, "%s: the follower runs as user %d, real, effective and saved", zone,
                      uid_expected);
        check(std::strcmp(uid, ids) == 0, what);
    }
}

// Returns how many there are, even beyond `most`; check_brought_down passes room for four and uses
// just the count.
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
        // By its program too: a script run as /etc/init.d/ktzd bears the name, as OpenRC's does.
        char exe[PATH_MAX] = {};
        std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
        // comm ends in a newline, hence the one in the comparison. readlink adds no NUL, which the
        // zeroed buffer supplies in the byte held back.
        const ssize_t length = std::strcmp(comm, "ktzd\n") == 0 ? readlink(path, exe, sizeof exe - 1) : -1;
        // The slash is part of the comparison, so /usr/sbin/ktzd counts and /usr/sbin/myktzd does
        // not.
        const char *base = length > 0 ? std::strrchr(exe, '/') : nullptr;
        if (base != nullptr && std::strcmp(base, "/ktzd") == 0) {
            if (n < most)
                pids[n] = pid;
            ++n;
        }
    }
    if (proc != nullptr)
        closedir(proc);
    return n;
}

// Gives 0 while a supervisor's old and new ktzd overlap, so the waiting loops simply try again.
pid_t the_follower()
{
    pid_t pids[4];
    return ktzd_processes(pids, 4) == 1 ? pids[0] : 0;
}

pid_t follower_of_init()
{
    char list[256] = {};
    // Children of process 1's main thread, among them a daemon whose parent has exited. The first
    // pid listed is taken, so the follower must come first there; an empty list gives 0.
    const int fd = open("/proc/1/task/1/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    slurp(fd, list, sizeof list);
    return static_cast<pid_t>(std::atol(list));
}

// Setting the clock wakes the follower before the call returns, so the follower asleep after a
// step has dealt with it.
bool asleep_soon(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    // A thousand tries of a millisecond. A process that has gone ends the wait at once with false.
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

// What it said on standard error since it started, read from `err`, is shown where it did not.
void end_follower(pid_t follower, const char *zone, int err)
{
    const struct timezone was = record();
    int status = -1;
    const bool ended = follower > 0 && kill(follower, SIGTERM) == 0 && waitpid(follower, &status, 0) == follower;
    const struct timezone left = record();
    char said[4096];
    // slurp closes `err`, so the descriptor is used up by this call.
    if (err >= 0)
        slurp(err, said, sizeof said);
    char what[96];
    std::snprintf(what, sizeof what, "%s: SIGTERM ends the follower with 0, the record as written", zone);
    // Ending must leave the record alone: it is compared with the one read just before the signal.
    const bool ok = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && same_record(left, was);
    if (!ok)
        std::printf("ktz-boot: %s: follower %d, %s, status %#x, record %d before and %d after; it said [%s]\n", zone,
                    follower, ended ? "waited for" : "not waited for", status, was.tz_minuteswest, left.tz_minuteswest,
                    err >= 0 ? said : "");
    check(ok, what);
}

// --- Supervisors ------------------------------------------------------------------------------

pid_t start_program(const char *const *argv)
{
    // Returns without waiting, so reaping is left to the caller, and a failed fork comes back as
    // -1. The program shares the guest's own output, unlike in run_argv.
    const pid_t child = fork();
    if (child == 0) {
        if (!filter_time64())
            _exit(126);
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    return child;
}

const char *last_line(const char *path, char *line, size_t size)
{
    line[0] = '\0';
    for (int i = 0; i < 500 && line[0] == '\0'; ++i) {
        if (FILE *f = std::fopen(path, "r")) {
            // Each fgets overwrites the one before, so the last line remains. An empty or missing
            // file is tried again for about five seconds; on running out the result is "".
            while (std::fgets(line, static_cast<int>(size), f) != nullptr) {
            }
            std::fclose(f);
        }
        if (line[0] == '\0')
            sleep_for_ms(10);
    }
    line[std::strcspn(line, "\n")] = '\0';
    return line;
}

bool write_file(const char *path, const char *text, mode_t mode)
{
    // The mode counts only when the file is created, and the umask is taken off it.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    const bool ok = fd >= 0 && write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    // A short write or a failed close is a failure too, and the descriptor is closed even after a
    // failed write.
    return fd >= 0 && close(fd) == 0 && ok;
}

ktzd_watch::ktzd_watch()
{
    // Keeps the highest number of ktzd processes seen at once, looking about every 20 ms; an
    // overlap that fits between two looks goes unnoticed.
    thread_ = std::thread([this] {
        pin_to_cpu(0, last_cpu());
        while (!stop_.load()) {
            pid_t pids[4];
            const int n = ktzd_processes(pids, 4);
            if (n > most_.load())
                most_ = n;
            sleep_for_ms(20);
        }
    });
}

// The thread uses this object, so it must be joined before the object goes.
ktzd_watch::~ktzd_watch()
{
    stop_ = true;
    thread_.join();
}

pid_t await_follower(int minutes)
{
    for (int i = 0; i < 2000; ++i) {
        const pid_t follower = the_follower();
        // The quick tests come first, as asleep_soon may take a second. One ktzd with the right
        // record may still be at work, hence the wait for it to sleep.
        if (follower > 0 && record().tz_minuteswest == minutes && asleep_soon(follower)) {
            // The sampler's reference runs on CPU 0 too, so both wake-ups meet the same conditions
            // when compared.
            pin_to_cpu(follower, 0);
            return follower;
        }
        sleep_for_ms(10);
    }
    return 0;
}

namespace {

// A supervised ktzd crossing Europe/Berlin's change of 2027-03-28 and followed across steps to
// winter and back to summer: the follower, and what the timing line says.
struct supervised {
    pid_t follower;
    timing change;
    timing steps;
};

// Checks the follower the supervisor started (CAP_SYS_TIME alone, user 65534), steps the clock
// across the change and back once, untimed, then times the change and the steps.
supervised follow_supervised(const char *kind, int uid)
{
    // Waits for winter's -60, so the clock must stand before the change when the supervisor starts
    // ktzd.
    supervised s{await_follower(-60), {}, {}};
    char what[160];
    std::snprintf(what, sizeof what, "%s: one ktzd, asleep, with the offset in force written", kind);
    check(s.follower > 0, what);
    if (s.follower > 0)
        check_follower_privileges(s.follower, kind, uid);
    // Its wake-up and its write run once, untimed, across the change and back: qemu translates
    // code on its first run, which costs an emulated guest milliseconds that no device spends.
    set_clock(BERLIN_SPRING_2027 + 60);
    std::snprintf(what, sizeof what, "%s: warm-up: a step across the change is followed", kind);
    check(record_reads(-120), what);
    // Two seconds before the change leave time for the record to go back to -60 before sampling
    // starts half a second ahead of it.
    set_clock(BERLIN_SPRING_2027 - 2);
    record_reads(-60);
    s.change = time_change(kind, BERLIN_SPRING_2027, -60, -120);
    // Winter comes first because the change has just left the record at -120, and step_to needs a
    // step that alters it. The clock ends in summer, which check_supervised counts on.
    const timing to_winter = step_to(WINTER_2027, -60, -120);
    s.steps = worse(to_winter, step_to(SUMMER_2027, -120, -60));
    return s;
}

// Writes the record by hand to another value and kills `follower` with SIGKILL: the supervisor
// must start ktzd again, which writes the offset in force, `minutes`. The new follower, or 0.
pid_t check_started_again(pid_t follower, int minutes, const char *kind)
{
    // A value that is not the expected one, so that finding `minutes` afterwards shows that a ktzd
    // wrote it again.
    const struct timezone other = {-300, 0};
    const bool written = raw_write_record(&other) == 0;
    const bool killed = follower > 0 && kill(follower, SIGKILL) == 0;
    pid_t again = 0;
    // Up to about ten seconds. A new pid alone is not enough, as the new process may not have
    // written the record yet.
    for (int i = 0; i < 1000 && (again == 0 || again == follower || record().tz_minuteswest != minutes); ++i) {
        sleep_for_ms(10);
        again = the_follower();
    }
    char what[160];
    std::snprintf(what, sizeof what, "%s: after kill -9, ktzd is started again, and the record written again", kind);
    check(written && killed && again > 0 && again != follower && record().tz_minuteswest == minutes, what);
    return again != follower ? again : 0;
}

// Runs `command`, the supervisor's own to bring the service down: it must end ktzd, with status 0
// as the service's finish script, which writes what it is given to /run/ktzd-finished, is told
// where `finish` says there is one; no ktzd left, the record as it last wrote it, `minutes`.
// `kind` names the check.
void check_brought_down(const char *const *command, int minutes, const char *kind, bool finish)
{
    const char finished[] = "/run/ktzd-finished";
    char line[64] = "", what[160];
    // The kill in check_started_again may have left a note here, which last_line would otherwise
    // take for the one from this ending.
    std::remove(finished);
    const result r = run_argv(command);
    if (finish)
        last_line(finished, line, sizeof line);
    const struct timezone left = record();
    pid_t pids[4];
    std::printf("ktz-boot: %s %s: status %d, said [%s%s], the finish script was given [%s]\n", command[0], command[1],
                r.status, r.out, r.err, line);
    std::snprintf(what, sizeof what, "%s: %s %s ends ktzd%s, the record as it last wrote it", kind, command[0],
                  command[1], finish ? " with status 0" : "");
    // The note's first word must be exactly 0: "0 0" passes and "10 0" does not. The command's own
    // status and an empty process list are needed as well.
    check(r.status == 0 && (!finish || std::strncmp(line, "0 ", 2) == 0) && ktzd_processes(pids, 4) == 0 &&
              left.tz_minuteswest == minutes,
          what);
}

}  // namespace

void check_supervised(const char *kind, const ktzd_watch &watch, const char *const *down, int uid, bool finish)
{
    const supervised s = follow_supervised(kind, uid);
    // The steps before this end in summer, hence -120 here and in the check that follows.
    check_started_again(s.follower, -120, kind);
    if (down != nullptr)
        check_brought_down(down, -120, kind, finish);
    char what[160];
    std::snprintf(what, sizeof what, "%s: never more than one ktzd", kind);
    // Exactly one, so a watch that never saw a ktzd fails as well.
    check(watch.most() == 1, what);
    print_timing(s.change, s.steps);
}

void print_timing(const timing &change, const timing &steps)
{
    // Two buffers, since both texts are needed in the same printf.
    char change_text[64], steps_text[64];
    std::printf("ktz-boot: timing change %s, steps %s\n", timing_text(change, change_text, sizeof change_text),
                timing_text(steps, steps_text, sizeof steps_text));
}

// --- Guests whose init system runs ktz ----------------------------------------------------------

namespace {

// Where the clock offset at boot is kept for the check that runs once an init system has run ktz.
const char OFFSET_FILE[] = "/ktz-boot-offset";

}  // namespace

// The kernel's FAT modules loaded, as if built in, and the clock's offset noted; then the init
// system takes over as process 1.
[[noreturn]] void hand_over(const char *init, const char *const *argv)
{
    check(load_fat_modules(), "FAT modules loaded");
    FILE *f = std::fopen(OFFSET_FILE, "w");
    // fclose is part of the check because a buffered write may fail only then.
    check(f != nullptr && std::fprintf(f, "%lld\n", realtime_offset()) > 0 && std::fclose(f) == 0,
          "clock offset noted");
    std::printf("ktz-boot: handing over to %s\n", init);
    // exec throws away whatever stdio still holds.
    std::fflush(stdout);
    const char *const alone[] = {init, nullptr};
    execv(init, const_cast<char *const *>(argv != nullptr ? argv : alone));
    // Reached only when execv failed, as it does not return otherwise.
    std::printf("ktz-boot: exec %s: %s\n", init, std::strerror(errno));
    check(false, "the init system started");
    power_off();
}

// Runs in a later process than hand_over, which is why the offset travels in a file.
void check_clock_unmoved()
{
    long long at_boot = 0;
    FILE *f = std::fopen(OFFSET_FILE, "r");
    const bool noted = f != nullptr && std::fscanf(f, "%lld", &at_boot) == 1;
    if (f != nullptr)
        std::fclose(f);
    const long long moved = realtime_offset() - at_boot;
    std::printf("ktz-boot: the clock moved by %lld ns since init took over\n", moved);
    // Without a note at_boot is 0 and `moved` means nothing, so `noted` is tested first. The limit
    // is 1000000 ns; a clock shifted by an hour would show 3600000000000.
    check(noted && std::llabs(moved) < 1000000, "the clock moved by less than 1 ms");
}
