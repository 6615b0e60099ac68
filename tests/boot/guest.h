// What every kind of booted guest shares: its verdict, the kernel's record and clock read by its
// own calls, the programs run as a boot script runs them, FAT's time stamps, the record sampled
// beside a reference wake-up, and ktzd's followers looked at from outside. The guests' init is
// this one static program (init.cpp), each kind of guest in a file of its own.
#pragma once

#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <thread>

// --- The verdict ------------------------------------------------------------------------------

/// Counts one check, and prints "ktz-boot: ok WHAT" or "ktz-boot: FAIL WHAT".
void check(bool ok, const char *what);

/// Prints the verdict, "ktz-boot: verdict PASS (0 failed)" or FAIL, and powers the guest off: by
/// the command `by` where one is given, as an init system's own shutdown, else at once.
[[noreturn]] void power_off(const char *const *by = nullptr);

/// Whether the kernel's command line holds the word `word`.
bool booted_with(const char *word);

/// Standard input, output and error on the console, output line by line.
void to_console();

/// The start of every boot: /dev and /proc mounted, the console, the clock marked synchronised,
/// the kernel's release said, and the record as the kernel booted with it, checked to be {0, 0}.
struct timezone start();

// --- The record and the clock -----------------------------------------------------------------

constexpr long long SECOND = 1000000000LL;

/// The kernel's timezone record, by the raw system call.
struct timezone record();

/// CLOCK_REALTIME minus CLOCK_MONOTONIC, in nanoseconds: only a step of the clock moves it.
long long realtime_offset();

/// Whether the kernel counts the clock synchronised.
bool synchronised();

/// Sets the real-time clock to `t` seconds since the epoch.
bool set_clock(long long t);

/// Sleeps until the real-time clock reads `t` nanoseconds since the epoch.
void sleep_until(long long t);

/// Sleeps for `ms` milliseconds.
void sleep_for_ms(long long ms);

/// Whether the record comes to read `minutes` within a second.
bool record_reads(int minutes);

/// Europe/Berlin's and Australia/Sydney's POSIX TZ strings, as the table has them.
extern const char BERLIN[];
extern const char SYDNEY[];

/// Europe/Berlin's change to summer time of 2027-03-28 01:00:00 UTC, -60 to -120 minutes.
constexpr long long BERLIN_SPRING_2027 = 1806195600;

/// Instants in Europe/Berlin's winter and summer of 2027: 2027-01-15 08:00 and 2027-06-30 12:00 UTC.
constexpr long long WINTER_2027 = 1800000000;
constexpr long long SUMMER_2027 = 1814356800;

// --- Programs ---------------------------------------------------------------------------------

/// How a program ended, and what it wrote.
struct result {
    int status = -1;
    char out[4096] = {};
    char err[4096] = {};
    int follower_err = -1;  ///< for ktzd, where its follower goes on writing standard error
};

/// Reads descriptor `fd` to its end into `buf`, NUL-ended, and closes it.
void slurp(int fd, char *buf, size_t size);

/// Runs the program argv[0] with the arguments of `argv`, nullptr-ended; without_sys_time drops
/// CAP_SYS_TIME from the bounding set first. As run_program.
result run_argv(const char *const *argv, bool without_sys_time = false, bool leaves_follower = false);

/// The window of the first meta hour rule that `nft list WHAT...` shows (`what` nullptr-ended),
/// in UTC, into `window`: "..."-"...", or "" where it shows none. nft shows a window in its own
/// zone, converted back with the offset in force; in UTC it shows what the kernel compares.
void nft_meta_hour(const char *const *what, char *window, size_t size);

/// Runs PROGRAM with up to two arguments; without_sys_time drops CAP_SYS_TIME from the bounding
/// set first, so that the program runs as root without the right to set the time. For ktzd,
/// whose follower keeps standard error, `leaves_follower` keeps a descriptor to what it writes.
result run_program(const char *program, const char *a, const char *b, bool without_sys_time = false,
                   bool leaves_follower = false);

/// From now on, the programs run_argv, run_program and start_program start are refused every
/// system call with a 64-bit time that Linux 5.1 added on 32-bit targets, with ENOSYS, as by an
/// older kernel, by a seccomp filter: the kernels of many routers (4.4 to 4.19).
void refuse_time64_to_programs();

/// Puts the filter of refuse_time64_to_programs on this process, where it is asked for and the
/// target has the calls: whether it could.
bool filter_time64();

/// Whether, on this target, a process under that filter is refused clock_gettime64 and answered
/// clock_gettime, where it was answered clock_gettime64 before.
bool time64_refused_here();

/// Runs /ktz with up to two arguments.
result ktz(const char *a, const char *b = nullptr, bool without_sys_time = false);

/// Checks the status and both outputs of a run, printing them where they are not as expected.
void expect_run(const result &r, int status, const char *out, const char *err, const char *what);

// --- FAT: the time stamps the kernel's FAT driver writes, the record's main reader --------------

/// Loads the modules of `group`, as /modules/GROUP.order names them, in its order: those the
/// kernel has as modules (tools/debian.bash). One already loaded is no failure.
bool load_modules(const char *group);

/// Loads the FAT modules.
bool load_fat_modules();

/// Attaches image file `image` to a free loop device, whose path it writes into `device`.
bool attach_image(const char *image, char *device, size_t size);

/// Mounts the guest's FAT image on /fat.
bool mount_fat();

/// Writes the file PATH, holding the UTC time of the write, onto its file system: 0, or 1.
int write_fat(const char *path);

/// The minutes by which file PATH's time stamp stands from the UTC time that write_fat put in it,
/// as its file system reads it back now; -99999 where it cannot be read.
long long offset_minutes(const char *path);

/// The minutes by which the FAT driver moved /fat/NAME's time stamp from the UTC time it holds,
/// as a PC reads it: /fat must be mounted read-only with tz=UTC (remount_in_utc).
long long fat_offset_minutes(const char *name);

/// Unmounts /fat and mounts the image again, read-only, with tz=UTC: its time stamps as a PC
/// reads them.
bool remount_in_utc();

// --- The record sampled, beside a reference wake-up -------------------------------------------

/// A change of the record as another process sees it, and when: the clocks read just after it.
struct seen_change {
    int minutes;
    long long real_ns;
    long long mono_ns;
};

/// The guest's last CPU, the first where it has one only.
int last_cpu();

/// Keeps thread or process `who` (0: the calling thread) to CPU `cpu`.
void pin_to_cpu(pid_t who, int cpu);

/// How much later than the reference wake-up the record may come to be right (ms): ktzd's own
/// work after its wake-up, and a pause of its emulated CPU then (docs/testing.md).
constexpr double REFERENCE_MARGIN_MS = 25;

/// Reads the record without pause on a thread of its own, on the guest's last CPU, from the
/// real-time clock's `from` (nanoseconds) on, noting each change and any record but the two
/// allowed: those of a zone, which differ in one byte, so that no torn copy of the kernel's
/// byte-wise one can pass for either. Beside it, on the first CPU, where the guest's init and ktzd
/// run, a reference wakes as ktzd does: a bare absolute CLOCK_REALTIME timerfd armed for
/// `reference_at` (seconds; 0 for none but a step of the clock), cancelled when the clock is set;
/// or, where `reference_dir` names a directory, a bare inotify watch of it, woken by a file
/// renamed into it. The sampler notes when it sees the reference awake as it notes a change, so
/// that both are timed alike whatever the host does meanwhile.
struct sampler {
    int allowed[2];
    std::atomic<bool> stop{false};
    seen_change seen[16] = {};
    std::atomic<int> changes{0};
    long reads = 0;
    long strays = 0;
    struct timezone stray {};
    std::atomic<bool> sampling{false};  ///< the first reading taken, into `first`
    int first = 0;
    std::atomic<bool> reference_armed{false};
    std::atomic<bool> reference_woke{false};
    std::atomic<bool> reference_seen{false};
    seen_change reference{-1, -1, -1};  ///< when the sampler saw the reference awake
    int unwait;                         ///< an eventfd that ends the reference's wait
    std::thread thread;
    std::thread waker;

    sampler(int a, int b, long long from = 0, long long reference_at = 0, const char *reference_dir = nullptr);
    ~sampler() { finish(); }
    sampler(const sampler &) = delete;
    sampler &operator=(const sampler &) = delete;

    /// The last change seen to `minutes`, or nullptr.
    const seen_change *to(int minutes) const;

    /// Waits until the sampler has taken its first reading: a host that leaves the guest's CPUs
    /// no time may start it late, and what it would miss would look like a change missed.
    void started() const;

    /// Waits until both the reference's wake-up and a change to `minutes` have been seen, for at
    /// most two seconds more than a device would need: a guest that the host leaves without a CPU
    /// sees everything late, but in its order.
    void await(int minutes) const;

    /// Stops sampling, and the reference's wait if it never woke.
    void finish();
};

/// A figure of ktzd against its reference: ms after the event, each, -1 for never seen; and the
/// try of the event it is of.
struct timing {
    double ktzd_ms = -1;
    double reference_ms = -1;
    int try_number = 1;
};

/// Whether ktzd's figure is right: seen, and no later than the reference's plus the margin.
bool in_time(const timing &t);

/// "+X ms (reference +Y ms)", with ", try N" inside the parentheses after the first try.
const char *timing_text(const timing &t, char *text, size_t size);

/// The later of two timings by ktzd's excess over its reference.
timing worse(const timing &a, const timing &b);

/// The better of two tries: one in time before one that is not, then the smaller excess over its
/// reference; one never seen last.
timing better(const timing &a, const timing &b);

/// How many times a timed event is tried, at most, until one try is in time.
constexpr int TIMED_TRIES = 3;

/// Checks, as "WHAT, +X ms (reference +Y ms)", that `best` is in time.
void check_in_time(const char *what, const timing &best);

/// Times an event up to TIMED_TRIES times, until a try is in time: `once` makes one try and
/// gives its timing, making every other check of the try itself; `again`, before each try after
/// the first, puts things back as they were before it. Then checks the best try, as "WHAT, +X ms
/// (reference +Y ms)". A busy host may starve one try of its CPUs, hardly three spread over
/// seconds; a slow ktzd is slow at each (docs/testing.md, "Timing against a reference").
template <typename Again, typename Once>
timing best_of_tries(const char *what, Again again, Once once)
{
    timing best;
    for (int n = 1; n <= TIMED_TRIES && (n == 1 || !in_time(best)); ++n) {
        if (n > 1)
            again();
        timing t = once();
        t.try_number = n;
        best = n == 1 ? t : better(best, t);
    }
    check_in_time(what, best);
    return best;
}

/// Times the record across the change at `change` (seconds), from `before` to `after` minutes,
/// against the reference armed for it, with the clock a little before it: checks that it is in
/// time, that nothing else was seen, and that the change moved the clock by nothing. A try after
/// the first steps the clock back to two seconds before the change. `zone` names the checks.
timing time_change(const char *zone, long long change, int before, int after);

/// Waits until `s` sees the record at `minutes` and ends it, then times that against its reference,
/// both from monotonic `from` (ns): checks, as "WHAT: the record reads MINUTES, nothing else seen",
/// that `done` held, that nothing else was seen, and that the record stays. Its timing, for
/// best_of_tries to judge.
timing switch_timing(sampler &s, long long from, int minutes, bool done, const char *what);

/// Steps the clock to `t` and times how soon the record shows `minutes` against the reference:
/// checks it is in time, that nothing but `minutes` and `other` was seen, and that it stays. A try
/// after the first runs `again`, by default a step back to where the clock was, the record
/// followed back to `other`.
timing step_to(long long t, int minutes, int other, void (*again)() = nullptr);

// --- ktzd's followers -------------------------------------------------------------------------

/// A field of /proc/PID/status, without its name.
void status_field(pid_t pid, const char *name, char *value, size_t size);
/// A field of /proc/PID/`file`, as status_field (smaps_rollup's are of the same form).
void proc_field(pid_t pid, const char *file, const char *name, char *value, size_t size);

/// Checks that follower `pid` holds CAP_SYS_TIME alone and no_new_privs; and, for
/// `uid_expected` other than -1, that it runs as that user (65534 where root started it).
void check_follower_privileges(pid_t pid, const char *zone, int uid_expected);

/// The processes of a program ktzd (named so, and running a file of that name), at most `most`
/// of them into `pids`: how many there are.
int ktzd_processes(pid_t *pids, int most);

/// The one ktzd running, or 0 where there is none or more than one.
pid_t the_follower();

/// The follower that ktzd leaves: this init's child once ktzd's own process has ended.
pid_t follower_of_init();

/// Whether process `pid` is asleep within a second.
bool asleep_soon(pid_t pid);

/// Ends the follower with SIGTERM: it must end with status 0, the record left as written.
void end_follower(pid_t follower, const char *zone, int err);

/// The guest's syslog: a datagram socket at /dev/log, as a syslogd listens on, where a follower in
/// the background says what it does once its caller has returned. For guests whose init stays
/// process 1.
bool open_syslog();

/// Every line the syslog has received so far, each "<PRI>ktzd[PID]: ...", a line break after each.
const char *logged();

// --- Supervisors ------------------------------------------------------------------------------

/// Starts the program argv[0] with `argv`, on the console, and does not wait: its process ID.
pid_t start_program(const char *const *argv);

/// The last line of file `path`, without its line break, once it has one, within five seconds;
/// else "".
const char *last_line(const char *path, char *line, size_t size);

/// Writes `text` into file `path`, created with permissions `mode`: whether it could.
bool write_file(const char *path, const char *text, mode_t mode = 0644);

/// Counts the processes named ktzd every 20 ms, on the guest's last CPU, for as long as it
/// lives: a supervisor must never run two.
class ktzd_watch {
public:
    ktzd_watch();
    ~ktzd_watch();
    ktzd_watch(const ktzd_watch &) = delete;
    ktzd_watch &operator=(const ktzd_watch &) = delete;

    /// The most ktzd processes seen at once so far.
    int most() const { return most_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> most_{0};
    std::thread thread_;
};

/// Waits up to 20 s for one ktzd, asleep, with the record at `minutes`, and keeps it to the first
/// CPU, beside the reference: its process ID, or 0.
pid_t await_follower(int minutes);

/// The checks of a guest whose supervisor runs ktzd -f, `kind` naming them: the follower it started
/// (CAP_SYS_TIME alone, user `uid`) crosses Europe/Berlin's change of 2027-03-28 and steps to
/// winter and back, timed; after kill -9 it is started again and writes the record again;
/// `down`, the supervisor's own command to bring the service down (nullptr: it has none), ends it,
/// with 0 as the service's finish script is told where `finish` says it has one; `watch` never
/// saw two at once. Then the timing line.
void check_supervised(const char *kind, const ktzd_watch &watch, const char *const *down, int uid = 65534,
                      bool finish = true);

/// Prints the guest's timing line, "ktz-boot: timing change ..., steps ...".
void print_timing(const timing &change, const timing &steps);

// --- Guests whose init system runs ktz ----------------------------------------------------------

/// Loads the FAT modules, notes the clock's offset for check_clock_unmoved, and hands over to
/// `init` as process 1 with `argv` (nullptr for none).
[[noreturn]] void hand_over(const char *init, const char *const *argv = nullptr);

/// Checks that the clock moved by less than 1 ms since hand_over noted its offset.
void check_clock_unmoved();

// --- The kinds of guest, each in a file of its own ----------------------------------------------

/// control.cpp: the first write, unsealed, shifts the clock: the kernel has what ktz guards against.
[[noreturn]] void control_boot();

/// ktz.cpp: ktz set as the first write since boot, and FAT's time stamps before and after.
[[noreturn]] void ktz_boot(const struct timezone &boot);

/// ktzd.cpp: ktzd across real changes of summer time and steps of the clock.
[[noreturn]] void ktzd_boot();

/// ktzd.cpp: ktzd following a zone file put in the guest, by its name.
[[noreturn]] void zone_file_boot();

/// ktzd.cpp: ktzd with no zone following /etc/localtime as the guest replaces it.
[[noreturn]] void localtime_boot();

/// ktzd.cpp: ktzd where the kernel has no 32-bit target's calls with 64-bit times.
[[noreturn]] void without_time64_boot();

/// init_systems.cpp: the check once BusyBox init or systemd has run ktz set or ktzd at boot.
[[noreturn]] void init_system_check();

/// busybox_respawn.cpp: the check once BusyBox init has started ktzd -f from an inittab
/// respawn line.
[[noreturn]] void busybox_respawn_check();

/// runit.cpp: ktzd -f under runit's runsv.
[[noreturn]] void runit_boot();

/// s6.cpp: ktzd -f -d 3 under s6-supervise, with its notification-fd.
[[noreturn]] void s6_boot();

/// The OpenRC guest (openrc.cpp).
[[noreturn]] void openrc_boot();

/// The Debian package guest's check, run by systemd (debian_package.cpp).
[[noreturn]] void debian_package_check();

/// fat_shift.cpp: a change of the record moving the stored times of cached FAT inodes at their
/// write-back, and the mitigation that keeps them still.
[[noreturn]] void fat_shift_boot();

/// openwrt.cpp: OpenWrt's own userspace runs the ktz package: the root made a tmpfs, then procd's
/// init as process 1.
[[noreturn]] void openwrt_boot();

/// openwrt.cpp: procd's init handed over to, in the tmpfs root ("/init openwrt").
[[noreturn]] void openwrt_hand_over();

/// openwrt.cpp: the check that procd starts last ("/init check").
[[noreturn]] void openwrt_check();

/// firewall.cpp: the firewall's time rules, counting packets, as ktzd follows the zone.
[[noreturn]] void firewall_boot();

/// firewall.cpp: ktzd's -S PROG, run as `name` for `event`: "hook" notes what it was told and
/// holds in /run/hooks and ends with 0; "fail" ends with 1; "hang" never ends.
int hook_main(const char *name, const char *event);
