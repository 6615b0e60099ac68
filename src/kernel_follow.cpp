// The system calls that only ktzd makes. Its one wake-up is a timerfd armed for an absolute
// instant of the real-time clock that the kernel cancels whenever the clock is set, so that a
// step of the clock is seen at once and nothing else wakes it (docs/kernel.md, "How ktzd follows").
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "kernel.h"

// 32-bit glibc builds need _TIME_BITS=64 (CMakeLists.txt) for changes after January 2038.
static_assert(sizeof(time_t) >= 8, "time_t must have 64 bits");

namespace {

// The capability calls' records and numbers, as the kernel fixes them (linux/capability.h, which
// not every musl toolchain installs): version 3 takes each set as two 32-bit words. The kernel
// reads the members that the code does not.
struct cap_header {
    uint32_t version;  // cppcheck-suppress unusedStructMember
    int pid;           // cppcheck-suppress unusedStructMember
};
struct cap_data {
    uint32_t effective;
    uint32_t permitted;
    uint32_t inheritable;  // cppcheck-suppress unusedStructMember
};
constexpr uint32_t CAPABILITY_VERSION_3 = 0x20080522;
constexpr int CAP_SETPCAP_BIT = 8;
constexpr int CAP_SYS_TIME_BIT = 25;

// The calls that give up root, raw (docs/performance.md, "Raw calls"); 32-bit ARM and x86 have
// them for 32-bit IDs apart.
#ifdef SYS_setresuid32
constexpr long GETRESUID = SYS_getresuid32, GETRESGID = SYS_getresgid32, SETGROUPS = SYS_setgroups32,
               SETRESGID = SYS_setresgid32, SETRESUID = SYS_setresuid32;
#else
constexpr long GETRESUID = SYS_getresuid, GETRESGID = SYS_getresgid, SETGROUPS = SYS_setgroups,
               SETRESGID = SYS_setresgid, SETRESUID = SYS_setresuid;
#endif

// Whether the real, effective and saved IDs that call `get` reads are all `id`.
bool all_ids(long get, uint32_t id)
{
    uint32_t ids[3] = {};
    return syscall(get, &ids[0], &ids[1], &ids[2]) == 0 && ids[0] == id && ids[1] == id && ids[2] == id;
}

sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

long prctl_call(long option, long arg)
{
    return syscall(SYS_prctl, option, arg, 0L, 0L, 0L);
}

// Descriptors `from` to `to`, in one call where the kernel has close_range (5.9), else one by one
// up to the limit of open files.
void close_between(unsigned from, unsigned to)
{
    if (from > to)
        return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, from, to, 0U) == 0)
        return;
#endif
    struct rlimit files {};
    const rlim_t limit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? files.rlim_cur : 65536;
    for (rlim_t fd = from; fd < limit && fd <= to; ++fd)
        close(static_cast<int>(fd));
}

// What kernel_watch watches: a file's name within a directory, by the directory's watch.
struct watched {
    int directory;
    char name[NAME_MAX + 1];
};
// The file, and each link on the way from it: a zone file is at most a link or two away.
constexpr int WATCHED_MOST = 4;
watched watches[WATCHED_MOST];
int watch_count = 0;

// Whether an event of the inotify descriptor, read into `events` (`length` bytes), concerns a
// watched name, or says that events were lost or a watch went with its directory.
bool concerns_watched(const char *events, ssize_t length)
{
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
        inotify_event event{};
        memcpy(&event, events + at, sizeof event);
        const char *name = events + at + sizeof event;
        at += static_cast<ssize_t>(sizeof event + event.len);
        if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0)
            return true;
        for (int i = 0; i < watch_count; ++i) {
            if (event.wd == watches[i].directory && event.len > 0 && strcmp(name, watches[i].name) == 0)
                return true;
        }
    }
    return false;
}

// Reads every event there is on inotify descriptor `watch`: 1 where one concerns a watched file,
// 0 where they are of other files in the directories, -1 with errno set where it cannot be read.
int watched_changed(int watch)
{
    // Room for four events of the longest name; more wait for the next read.
    alignas(inotify_event) char events[4 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool changed = false;
    for (ssize_t length; (length = read(watch, events, sizeof events)) > 0;)
        changed = concerns_watched(events, length) || changed;
    if (errno != EAGAIN && errno != EINTR)
        return -1;
    return changed ? 1 : 0;
}

// What the signals waiting on `signals` mean: an ending one, else a child ended.
kernel_wake signals_read(int signals)
{
    signalfd_siginfo info{};
    bool ending = false;
    while (read(signals, &info, sizeof info) == sizeof info)
        ending = ending || info.ssi_signo != SIGCHLD;
    return ending ? kernel_wake::signalled : kernel_wake::child_ended;
}

// Sleeps on the waiter's descriptors until one of them ends the wait, or `most_ms` go by.
kernel_wake sleep_on(const kernel_waiter *waiter, int64_t most_ms)
{
    struct pollfd fds[3] = {{waiter->signals, POLLIN, 0}, {waiter->timer, POLLIN, 0}, {waiter->watch, POLLIN, 0}};
    const int timeout = most_ms < 0 ? -1 : most_ms > INT32_MAX ? INT32_MAX : static_cast<int>(most_ms);
    for (;;) {
        const int n = poll(fds, waiter->watch >= 0 ? 3 : 2, timeout);
        if (n < 0 && errno != EINTR)
            return kernel_wake::failed;
        if (n == 0)
            return kernel_wake::timed_out;
        if (n < 0)
            continue;
        if (fds[0].revents != 0)
            return signals_read(waiter->signals);
        if (fds[1].revents != 0)
            break;
        const int changed = watched_changed(waiter->watch);
        if (changed != 0)
            return changed > 0 ? kernel_wake::zone_changed : kernel_wake::failed;
    }
    uint64_t expirations = 0;
    if (read(waiter->timer, &expirations, sizeof expirations) == sizeof expirations)
        return kernel_wake::reached;
    return errno == ECANCELED ? kernel_wake::clock_set : kernel_wake::failed;
}

// Signals 1 up to this one, less one: every signal of the target.
#ifdef _NSIG
constexpr int SIGNALS = _NSIG;
#else
constexpr int SIGNALS = NSIG;
#endif

// Whether variable `entry` ("NAME=value") has the name that `named` ("NAME=...") has.
bool same_name(const char *entry, const char *named)
{
    const char *equals = strchr(named, '=');
    const size_t n = equals != nullptr ? static_cast<size_t>(equals - named) + 1 : strlen(named);
    return strncmp(entry, named, n) == 0;
}

// This process's environment, every variable of it, less those that `extra` (nullptr-ended
// "NAME=value") names, and then `extra`: in pages of their own, for a child about to exec, whose
// exec frees them. nullptr with errno set where there is no room.
char **environment_with(char *const extra[])
{
    size_t n = 1;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        ++n;
    for (char *const *x = extra; *x != nullptr; ++x)
        ++n;
    void *room = mmap(nullptr, n * sizeof(char *), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED)
        return nullptr;
    char **envp = static_cast<char **>(room);
    size_t at = 0;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        bool replaced = false;
        for (char *const *x = extra; *x != nullptr && !replaced; ++x)
            replaced = same_name(*e, *x);
        if (!replaced)
            envp[at++] = *e;
    }
    for (char *const *x = extra; *x != nullptr; ++x)
        envp[at++] = *x;
    envp[at] = nullptr;
    return envp;
}

// Every descriptor from 3 up but `keep`.
void close_from_3_but(int keep)
{
    if (keep < 3) {
        close_between(3, ~0U);
        return;
    }
    close_between(3, static_cast<unsigned>(keep) - 1);
    close_between(static_cast<unsigned>(keep) + 1, ~0U);
}

}  // namespace

int kernel_clock_now(int64_t *now)
{
    struct timespec t {};
    if (clock_gettime(CLOCK_REALTIME, &t) != 0)
        return -1;
    *now = t.tv_sec;
    return 0;
}

// By the raw system calls on every C library: musl declares no capset, glibc only in libcap's
// header.
int kernel_drop_privileges(uint32_t uid, uint32_t gid)
{
    cap_header header{CAPABILITY_VERSION_3, 0};
    cap_data caps[2]{};
    if (syscall(SYS_capget, &header, caps) != 0)
        return -1;
    // The bounding set first, while CAP_SETPCAP is still there to allow it; a process without it
    // can gain nothing by exec either, with no_new_privs.
    if ((caps[0].effective & (1u << CAP_SETPCAP_BIT)) != 0) {
        for (long cap = 0;; ++cap) {
            const long in_set = prctl_call(PR_CAPBSET_READ, cap);
            if (in_set < 0)
                break;  // past the kernel's last capability
            if (in_set == 1 && cap != CAP_SYS_TIME_BIT && prctl_call(PR_CAPBSET_DROP, cap) != 0)
                return -1;
        }
    }
    // Root owns most files of a device: the follower is another user, keeping its permitted
    // capabilities across the change of user (PR_SET_KEEPCAPS) for capset to narrow.
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    if (syscall(GETRESUID, &real, &effective, &saved) != 0)
        return -1;
    if (real == 0 || effective == 0 || saved == 0) {
        if (prctl_call(PR_SET_KEEPCAPS, 1) != 0 || syscall(SETGROUPS, 0, nullptr) != 0 ||
            syscall(SETRESGID, gid, gid, gid) != 0 || syscall(SETRESUID, uid, uid, uid) != 0 ||
            prctl_call(PR_SET_KEEPCAPS, 0) != 0)
            return -1;
        // The calls take an ID of all ones for "leave as is", and a filter may fake success:
        // root is given up only where the process is seen to be the user now.
        if (!all_ids(GETRESUID, uid) || !all_ids(GETRESGID, gid)) {
            errno = EPERM;
            return -1;
        }
    }
    const uint32_t time = caps[0].permitted & (1u << CAP_SYS_TIME_BIT);
    caps[0] = {time, time, 0};
    caps[1] = {0, 0, 0};
    if (syscall(SYS_capset, &header, caps) != 0)
        return -1;
    return prctl_call(PR_SET_NO_NEW_PRIVS, 1) == 0 ? 0 : -1;
}

int kernel_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // The lowest free descriptor, and so `fd`, the ones below it being open.
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd)
            return -1;
    }
    return 0;
}

int kernel_read_file(const char *path, unsigned char *buf, size_t size, size_t *length)
{
    // Non-blocking, so that a FIFO or a device put in a file's place answers at once.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    int result = fstat(fd, &st);
    if (result == 0 && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        result = -1;
    }
    size_t used = 0;
    for (ssize_t n = 1; result == 0 && n > 0;) {
        unsigned char beyond = 0;
        n = used < size ? read(fd, buf + used, size - used) : read(fd, &beyond, 1);
        if (n > 0 && used == size) {
            errno = EFBIG;
            result = -1;
        } else if (n > 0) {
            used += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            result = -1;
        }
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    *length = used;
    return result;
}

bool kernel_is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

int kernel_tell_ready(int fd)
{
    const char newline = '\n';
    // A reader that has gone is said, not a death by SIGPIPE with the follower left running.
    struct sigaction ignore {};
    struct sigaction was {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &was);
    ssize_t n;
    while ((n = write(fd, &newline, 1)) < 0 && errno == EINTR) {
    }
    const int saved = errno;
    sigaction(SIGPIPE, &was, nullptr);
    close(fd);
    errno = saved;
    return n == 1 ? 0 : -1;
}

int kernel_detach(kernel_detached *d)
{
    // Blocked before the fork, so that the child never has their default actions; kernel_waiter
    // reads them.
    const sigset_t ending = ending_signals();
    int told[2];
    if (sigprocmask(SIG_BLOCK, &ending, nullptr) != 0 || pipe2(told, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = fork();
    if (child < 0) {
        close(told[0]);
        close(told[1]);
        return -1;
    }
    if (child == 0) {
        // Out of the caller's session, and holding neither its standard input nor its standard
        // output, which a shell's $(...) reads to its end. Standard error stays: it says what ktzd
        // does.
        close(told[0]);
        *d = {true, told[1], 0, 0, 0};
        setsid();
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0)
            return -1;
        close(null);
        return 0;
    }
    // The caller returns once the follower is ready, or with the status it ended with before.
    close(told[1]);
    char c = 0;
    ssize_t n;
    while ((n = read(told[0], &c, 1)) < 0 && errno == EINTR) {
    }
    close(told[0]);
    int status = 0;
    *d = {false, -1, 1, 0, child};
    if (n == 1 && c == '\n')
        d->status = 0;
    else if (waitpid(child, &status, 0) == child && WIFEXITED(status))
        d->status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        d->signal = WTERMSIG(status);
    return 0;
}

void kernel_end_follower(int pid)
{
    if (kill(pid, SIGTERM) == 0)
        waitpid(pid, nullptr, 0);
}

int kernel_waiter_open(kernel_waiter *waiter, int ready)
{
    // Off any mount it was started in, and holding nothing its caller left open but `ready`. A
    // reader of standard error that goes away must not end it.
    if (chdir("/") != 0)
        return -1;
    close_from_3_but(ready);
    if (ready >= 0 && fcntl(ready, F_SETFD, FD_CLOEXEC) != 0)
        return -1;
    // SIGCHLD at its default, so that an ended child stays for kernel_reap, whatever the
    // caller ignored.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    sigset_t waited = ending_signals();
    sigaddset(&waited, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &waited, nullptr) != 0)
        return -1;
    waiter->ready = ready;
    waiter->watch = -1;
    waiter->signals = signalfd(-1, &waited, SFD_CLOEXEC | SFD_NONBLOCK);
    waiter->timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    return waiter->signals >= 0 && waiter->timer >= 0 ? 0 : -1;
}

int kernel_watch(kernel_waiter *waiter, const char *path)
{
    // The names anew each time, so that a link that now leads elsewhere is followed there. The
    // directories stay watched, on one descriptor for good: closing one waits for the kernel's
    // grace period, tens of milliseconds, and a directory watched again keeps its watch.
    watch_count = 0;
    if (waiter->watch < 0)
        waiter->watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (waiter->watch < 0)
        return -1;
    // One buffer, the path walked and past it the link read from it: a waiting follower keeps
    // every page of stack it ever touched (docs/performance.md, "Memory").
    char at[PATH_MAX];
    const size_t length = strlen(path);
    if (length >= sizeof at) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(at, path, length + 1);
    for (; watch_count < WATCHED_MOST; ++watch_count) {
        char *slash = strrchr(at, '/');
        const size_t name = slash != nullptr ? strlen(slash + 1) : 0;
        if (slash == nullptr || name > NAME_MAX) {
            errno = EINVAL;
            return -1;
        }
        watched &w = watches[watch_count];
        memcpy(w.name, slash + 1, name + 1);
        *slash = '\0';
        w.directory =
            inotify_add_watch(waiter->watch, slash == at ? "/" : at,
                              IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR);
        *slash = '/';
        if (w.directory < 0)
            return -1;
        const size_t used = strlen(at) + 1;
        char *link = at + used;
        const size_t room = sizeof at - used;
        const ssize_t n = room > 0 ? readlink(at, link, room) : -1;
        if (n < 0 && room > 0) {
            ++watch_count;
            return 0;  // the file itself, or gone
        }
        if (n < 0 || static_cast<size_t>(n) == room) {
            errno = ENAMETOOLONG;
            return -1;
        }
        link[n] = '\0';
        // A relative link leads from the link's own directory.
        const size_t keep = link[0] == '/' ? 0 : static_cast<size_t>(slash - at) + 1;
        memmove(at + keep, link, static_cast<size_t>(n) + 1);
    }
    return 0;
}

kernel_wake kernel_wait_until(kernel_waiter *waiter, int64_t at, int64_t since, int64_t most_ms)
{
    // An instant beyond 32-bit time is armed as its last second while the clock is before it:
    // 32-bit kernels before 5.1 have no 64-bit timer call, and the C libraries refuse such an
    // instant there (docs/kernel.md). Woken then, the caller only looks again.
    if (at > INT32_MAX && since < INT32_MAX)
        at = INT32_MAX;
    struct itimerspec wake {};
    wake.it_value.tv_sec = static_cast<time_t>(at);
    // The kernel arms the timer, but answers ECANCELED where the clock was set since the timer
    // last fired or was read, as while the caller wrote the offset for the last wake-up.
    if (timerfd_settime(waiter->timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &wake, nullptr) != 0)
        return errno == ECANCELED ? kernel_wake::clock_set : kernel_wake::failed;
    // Before the first arming the timer sees no step: one back since the caller read the clock is
    // seen here. One forward is no matter: the offset is the same up to `at`, and past it the
    // timer fires.
    int64_t now = 0;
    if (kernel_clock_now(&now) != 0)
        return kernel_wake::failed;
    if (now < since)
        return kernel_wake::clock_set;
    if (waiter->ready >= 0) {
        const int ready = waiter->ready;
        waiter->ready = -1;
        if (kernel_tell_ready(ready) != 0)
            return kernel_wake::unready;
    }
    return sleep_on(waiter, most_ms);
}

int64_t kernel_monotonic_ms()
{
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int kernel_spawn(const char *program, char *const argv[], char *const extra[])
{
    int told[2];
    if (pipe2(told, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        // Nothing of ktzd's: no capability, ambient ones included (kernels before 4.3 have none
        // and refuse the call), no blocked or ignored signal, its own process group.
        close(told[0]);
        cap_header header{CAPABILITY_VERSION_3, 0};
        cap_data none[2]{};
        sigset_t unblocked;
        sigemptyset(&unblocked);
        prctl_call(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL);
        // An ignored signal stays ignored across exec, where a shell script cannot undo it:
        // SIGINT and SIGQUIT of a shell's `&`, for one.
        for (int sig = 1; sig < SIGNALS; ++sig)
            signal(sig, SIG_DFL);  // refused for SIGKILL, SIGSTOP and the C library's own
        char **envp = environment_with(extra);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (envp != nullptr && null >= 0 && dup2(null, STDIN_FILENO) >= 0 &&
            dup2(STDERR_FILENO, STDOUT_FILENO) >= 0 && setpgid(0, 0) == 0 &&
            syscall(SYS_capset, &header, none) == 0 && sigprocmask(SIG_SETMASK, &unblocked, nullptr) == 0)
            execve(program, argv, envp);
        const int failed = errno;
        if (write(told[1], &failed, sizeof failed) != sizeof failed)
            _exit(126);
        _exit(127);
    }
    close(told[1]);
    // Until the child has run the program, or said why it could not: no longer.
    int failed = 0;
    ssize_t n = 0;
    while (child > 0 && (n = read(told[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
    }
    const int saved = errno;
    close(told[0]);
    if (child < 0) {
        errno = saved;
        return -1;
    }
    if (n == sizeof failed) {
        waitpid(child, nullptr, 0);
        errno = failed;
        return -1;
    }
    return child;
}

int kernel_reap(int *status)
{
    const pid_t pid = waitpid(-1, status, WNOHANG);
    return pid < 0 ? 0 : pid;
}

void kernel_kill_group(int pid)
{
    kill(-pid, SIGKILL);
}
