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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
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

// What kernel_watch watches: each name on the way to the file, within its directory, by the
// directory's watch, the names packed one after another. A way is a few directories and a link
// or two; what is longer than this fails the watch (ENAMETOOLONG).
constexpr int WATCHED_MOST = 64;
// What a walk touches is the head of each member, together in a page (docs/performance.md,
// "Memory").
struct watched_names {
    int count;
    size_t used;                  // of `text`
    int directory[WATCHED_MOST];  // each name's directory
    int before[WATCHED_MOST];     // the directories of the walk before, while kernel_watch walks anew
    uint16_t name[WATCHED_MOST];  // where each name starts in `text`, NUL-ended
    char text[2048];
};
watched_names watched;

// The kernel's own limit of links on one way (MAXSYMLINKS), beyond which it answers ELOOP.
constexpr int LINKS_MOST = 40;

// Whether `wd` is the watch of a directory that kernel_watch watches now.
bool watching(int wd)
{
    for (int i = 0; i < watched.count; ++i) {
        if (watched.directory[i] == wd)
            return true;
    }
    return false;
}

// Whether an event of the inotify descriptor, read into `events` (`length` bytes), concerns a
// watched name, or says that events were lost or the watch of a watched directory went.
bool concerns_watched(const char *events, ssize_t length)
{
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
        inotify_event event{};
        memcpy(&event, events + at, sizeof event);
        const char *name = events + at + sizeof event;
        at += static_cast<ssize_t>(sizeof event + event.len);
        if ((event.mask & IN_Q_OVERFLOW) != 0 || ((event.mask & IN_IGNORED) != 0 && watching(event.wd)))
            return true;
        for (int i = 0; i < watched.count; ++i) {
            if (event.wd == watched.directory[i] && event.len > 0 && strcmp(name, watched.text + watched.name[i]) == 0)
                return true;
        }
    }
    return false;
}

// Notes that directory watch `wd` watches the `length` bytes of name `name`: false, with errno
// set, where there is no room left.
bool note_watched(int wd, const char *name, size_t length)
{
    if (watched.count == WATCHED_MOST || watched.used + length + 1 > sizeof watched.text) {
        errno = ENAMETOOLONG;
        return false;
    }
    watched.directory[watched.count] = wd;
    watched.name[watched.count] = static_cast<uint16_t>(watched.used);
    memcpy(watched.text + watched.used, name, length);
    watched.text[watched.used + length] = '\0';
    watched.used += length + 1;
    ++watched.count;
    return true;
}

// The `n` bytes at `text` in the opposite order.
void reverse(char *text, size_t n)
{
    for (size_t i = 0; i < n / 2; ++i) {
        const char c = text[i];
        text[i] = text[n - 1 - i];
        text[n - 1 - i] = c;
    }
}

// Where `at` holds `cut` bytes to drop, `keep` bytes (NUL-ended) to keep, and `put` bytes that
// go before them: leaves the `put` bytes, then the `keep` ones.
void splice(char *at, size_t cut, size_t keep, size_t put)
{
    memmove(at, at + cut, keep + put);
    reverse(at, keep + put);
    reverse(at, put);
    reverse(at + put, keep);
}

// Puts the way at `at`, resolved up to at[*done], on its next name: "//" made one '/', "." left
// out, ".." taken to the parent, which needs no look, as nothing resolved holds a link. The
// name's length, 0 where the way ends.
size_t next_name(char *at, size_t *done)
{
    for (;;) {
        char *rest = at + *done;
        while (rest[0] == '/' && rest[1] == '/')
            memmove(rest, rest + 1, strlen(rest));
        if (rest[0] == '\0' || rest[1] == '\0')
            return 0;  // a last '/' included
        char *name = rest + 1;
        const size_t n = strcspn(name, "/");
        const bool dot = name[0] == '.' && (n == 1 || (n == 2 && name[1] == '.'));
        if (!dot)
            return n;
        size_t to = *done;
        if (n == 2) {
            rest[0] = '\0';
            const char *parent = strrchr(at, '/');
            to = parent != nullptr ? static_cast<size_t>(parent - at) : 0;
        }
        memmove(at + to, name + n, strlen(name + n) + 1);
        *done = to;
    }
}

// Watches the directory resolved at at[0, done) for the name of `n` bytes after it: false, with
// errno set, where it cannot.
bool watch_name(int fd, char *at, size_t done, size_t n)
{
    if (n > NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    at[done] = '\0';
    const int wd = inotify_add_watch(fd, done == 0 ? "/" : at,
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR |
                                         IN_DONT_FOLLOW);
    at[done] = '/';
    return wd >= 0 && note_watched(wd, at + done + 1, n);
}

// Takes the name of `n` bytes after at[*done], watched: a directory is walked into, a link's
// target put in its place, read into the room past the way (from the link's directory, or from
// the root). 1 to walk on; 0 where the way ends, at the file or at a name not there (whose
// coming is watched); -1 with errno set where the name cannot be looked at, past 40 links
// (ELOOP), or past PATH_MAX (ENAMETOOLONG).
int take_name(char *at, size_t *done, size_t n, int *links)
{
    char *name = at + *done + 1;
    const size_t length = *done + 1 + n + strlen(name + n);
    const size_t room = PATH_MAX - length - 1;
    const char after = name[n];
    name[n] = '\0';
    struct stat st {};
    const bool found = lstat(at, &st) == 0;
    const int missing = errno;
    ssize_t target = -1;
    if (found && S_ISLNK(st.st_mode))
        target = room > 0 ? readlink(at, at + length + 1, room) : (errno = ENAMETOOLONG, -1);
    name[n] = after;
    if (!found)
        return missing == ENOENT ? 0 : -1;
    if (S_ISDIR(st.st_mode)) {
        *done += 1 + n;
        return 1;
    }
    if (!S_ISLNK(st.st_mode))
        return 0;  // the file, or one in a directory's place
    if (target < 0)
        return -1;
    const size_t put = static_cast<size_t>(target);
    const bool too_long = put == room || length - n + put >= PATH_MAX;
    if (too_long || ++*links > LINKS_MOST) {
        errno = too_long ? ENAMETOOLONG : ELOOP;
        return -1;
    }
    const bool absolute = at[length + 1] == '/';
    const size_t from = absolute ? 0 : *done + 1;
    splice(at + from, *done + 1 + n - from, length + 1 - (*done + 1 + n), put);
    if (absolute)
        *done = 0;
    return 1;
}

// Walks absolute path `at` (PATH_MAX bytes of room) as the kernel resolves it, watching each
// name on the way in its directory before it looks at it, so that a replacement between the two
// is seen: a directory's or a link's replacement changes where the way leads, the file's its
// zone. 0 where the whole way is watched; -1 with errno set where a part is not.
int watch_way(int fd, char *at)
{
    size_t done = 0;  // at[0, done): directories resolved, without links; then "/rest" or the end
    for (int links = 0;;) {
        const size_t n = next_name(at, &done);
        if (n == 0)
            return 0;
        if (!watch_name(fd, at, done, n))
            return -1;
        const int taken = take_name(at, &done, n, &links);
        if (taken <= 0)
            return taken;
    }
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

// The real-time clock less the monotonic one, in nanoseconds: only a step of the clock moves it
// (or a suspend, which the kernel counts as one), as NTP slews both alike.
int64_t realtime_offset_ns()
{
    struct timespec real {};
    struct timespec mono {};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return (static_cast<int64_t>(real.tv_sec) - mono.tv_sec) * 1000000000 + (real.tv_nsec - mono.tv_nsec);
}

// How far the offset must move to count as a step: far beyond what a pause between the two
// readings of realtime_offset_ns can make of it.
constexpr int64_t STEP_LEAST_NS = 1000000000;

// Milliseconds from now until monotonic `deadline`, for poll: -1 for no deadline, 0 once past.
int poll_timeout(int64_t deadline)
{
    if (deadline < 0)
        return -1;
    const int64_t left = deadline - kernel_monotonic_ms();
    return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Sleeps on the waiter's descriptors until one of them ends the wait, or `most_ms` go by: an
// instant, kept across the events of other files in the watched directories.
kernel_wake sleep_on(const kernel_waiter *waiter, int64_t most_ms)
{
    struct pollfd fds[3] = {{waiter->signals, POLLIN, 0}, {waiter->timer, POLLIN, 0}, {waiter->watch, POLLIN, 0}};
    const int64_t deadline = most_ms < 0 ? -1 : kernel_monotonic_ms() + most_ms;
    for (;;) {
        const int n = poll(fds, waiter->watch >= 0 ? 3 : 2, poll_timeout(deadline));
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
    if (read(waiter->timer, &expirations, sizeof expirations) != sizeof expirations)
        return errno == ECANCELED ? kernel_wake::clock_set : kernel_wake::failed;
    // A clock set past the instant fires the timer before the kernel marks it cancelled, and a
    // read between the two finds it expired. The clock's offset moves first: a step, however
    // the timer says it woke (docs/kernel.md, "How ktzd follows").
    const int64_t moved = realtime_offset_ns() - waiter->armed_offset_ns;
    return moved >= STEP_LEAST_NS || moved <= -STEP_LEAST_NS ? kernel_wake::clock_set : kernel_wake::reached;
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
    return equals != nullptr && strncmp(entry, named, static_cast<size_t>(equals - named) + 1) == 0;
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

// `n` in decimal at `at`: the end of it. No printf, whose floating point ktzd does without.
char *decimal(char *at, unsigned n)
{
    char digits[10];
    int length = 0;
    do {
        digits[length++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (length > 0)
        *at++ = digits[--length];
    return at;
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

namespace {

// The real-time clock less the monotonic one when the caller last read the clock: the instant it
// arms for was reckoned from that reading, and a step since is one for it.
int64_t read_offset_ns = 0;

}  // namespace

int kernel_clock_now(int64_t *now)
{
    struct timespec real {};
    struct timespec mono {};
    if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_MONOTONIC, &mono) != 0)
        return -1;
    *now = real.tv_sec;
    read_offset_ns = (static_cast<int64_t>(real.tv_sec) - mono.tv_sec) * 1000000000 + (real.tv_nsec - mono.tv_nsec);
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

int kernel_syslog(int severity, const char *line, size_t length)
{
    // "<PRI>ktzd[PID]: LINE", which every syslogd takes, each adding the time itself.
    constexpr unsigned LOG_DAEMON_FACILITY = 3 << 3;
    char text[1100];
    char *at = text;
    *at++ = '<';
    at = decimal(at, LOG_DAEMON_FACILITY | static_cast<unsigned>(severity));
    memcpy(at, ">ktzd[", 6);
    at = decimal(at + 6, static_cast<unsigned>(getpid()));
    memcpy(at, "]: ", 3);
    at += 3;
    const size_t room = sizeof text - static_cast<size_t>(at - text);
    memcpy(at, line, length < room ? length : room);
    const ssize_t n = at - text + static_cast<ssize_t>(length < room ? length : room);
    static int log = -1;  // connected once, and again where the log was started anew
    for (int tries = 0; tries < 2; ++tries) {
        if (log < 0) {
            log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            memcpy(to.sun_path, "/dev/log", sizeof "/dev/log");
            if (log >= 0 && connect(log, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                const int failed = errno;
                close(log);
                log = -1;
                errno = failed;
            }
            if (log < 0)
                return -1;
        }
        if (send(log, text, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL) == n)
            return 0;
        if (errno == EAGAIN)
            return -1;  // dropped: a line lost is better than a change missed
        close(log);
        log = -1;
    }
    return -1;
}

bool kernel_stderr_is_journal()
{
    const char *stream = getenv("JOURNAL_STREAM");
    struct stat st {};
    if (stream == nullptr || fstat(STDERR_FILENO, &st) != 0)
        return false;
    char *end = nullptr;
    const unsigned long long device = strtoull(stream, &end, 10);
    if (end == stream || *end != ':')
        return false;
    const char *inode_text = end + 1;
    const unsigned long long inode = strtoull(inode_text, &end, 10);
    return end != inode_text && *end == '\0' && device == st.st_dev && inode == st.st_ino;
}

namespace {

// Whether `type` is a FAT file system's, as the mount table names it.
bool is_fat(const char *type, size_t length)
{
    return (length == 4 && memcmp(type, "vfat", 4) == 0) || (length == 5 && memcmp(type, "msdos", 5) == 0);
}

// The mount point of mount table line `line`, its escapes (\040 for a blank) taken, into `point`
// (PATH_MAX bytes): whether it is of a FAT file system. The line is "ID PARENT MAJOR:MINOR ROOT
// POINT OPTIONS [FIELDS...] - TYPE SOURCE OPTIONS" (proc(5), mountinfo).
bool fat_mount_of(const char *line, char *point)
{
    const char *at = line;
    for (int field = 0; field < 4 && at != nullptr; ++field) {
        at = strchr(at, ' ');
        at = at != nullptr ? at + 1 : nullptr;
    }
    const char *dash = at != nullptr ? strstr(at, " - ") : nullptr;
    if (dash == nullptr)
        return false;
    const char *type = dash + 3;
    if (!is_fat(type, strcspn(type, " ")))
        return false;
    size_t n = 0;
    for (; *at != ' ' && n + 1 < PATH_MAX; ++n) {
        const bool escape = at[0] == '\\' && at[1] >= '0' && at[1] <= '3' && at[2] >= '0' && at[2] <= '7' &&
                            at[3] >= '0' && at[3] <= '7';
        point[n] = escape ? static_cast<char>((at[1] - '0') * 64 + (at[2] - '0') * 8 + (at[3] - '0')) : *at;
        at += escape ? 4 : 1;
    }
    point[n] = '\0';
    return true;
}

// Calls `each` for the mount point of every FAT file system of this process's mount table, read
// a line at a time through one buffer, until it answers false: whether any was found. A line
// longer than the buffer is none.
template <typename F>
bool for_fat_mounts(F each)
{
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[PATH_MAX];
    char point[PATH_MAX];
    size_t used = 0;
    bool found = false;
    for (bool more = true; more;) {
        const ssize_t n = read(fd, buf + used, sizeof buf - 1 - used);
        more = n > 0;
        used += more ? static_cast<size_t>(n) : 0;
        buf[used] = '\0';
        char *line = buf;
        for (char *end; (end = strchr(line, '\n')) != nullptr; line = end + 1) {
            *end = '\0';
            if (fat_mount_of(line, point)) {
                found = true;
                more = more && each(point);
            }
        }
        const size_t rest = used - static_cast<size_t>(line - buf);
        used = rest == sizeof buf - 1 ? 0 : rest;  // a line too long for the buffer is dropped
        memmove(buf, line, used);
    }
    close(fd);
    return found;
}

}  // namespace

bool kernel_fat_mounted()
{
    return for_fat_mounts([](const char *) { return false; });
}

int kernel_flush_fat()
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    bool all = true;
    for_fat_mounts([&all](const char *point) {
        const int fd = open(point, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        all = fd >= 0 && syncfs(fd) == 0 && all;
        if (fd >= 0)
            close(fd);
        return true;
    });
    if (!all)
        sync();
    _exit(0);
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
    // The names anew each time, so that a way that now leads elsewhere is followed there. The
    // directories still on the way stay watched, on one descriptor for good: closing one waits
    // for the kernel's grace period, tens of milliseconds, and a directory watched again keeps its
    // watch. Those no longer on it go, their events with them.
    const int before = watched.count;
    memcpy(watched.before, watched.directory, sizeof watched.before);
    watched.count = 0;
    watched.used = 0;
    if (waiter->watch < 0)
        waiter->watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (waiter->watch < 0)
        return -1;
    // One buffer, the way walked and past it a link read on it: a waiting follower keeps every
    // page of stack it ever touched (docs/performance.md, "Memory").
    char at[PATH_MAX];
    const size_t length = strlen(path);
    int result = -1;
    if (length >= sizeof at || path[0] != '/') {
        errno = length >= sizeof at ? ENAMETOOLONG : EINVAL;
    } else {
        memcpy(at, path, length + 1);
        result = watch_way(waiter->watch, at);
    }
    const int saved = errno;
    for (int i = 0; i < before; ++i) {
        bool again = watching(watched.before[i]);
        for (int j = 0; j < i && !again; ++j)
            again = watched.before[j] == watched.before[i];
        if (!again)
            inotify_rm_watch(waiter->watch, watched.before[i]);
    }
    errno = saved;
    return result;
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
    // The timer sees no step from before its arming: one since the caller read the clock, either
    // way, is seen here, by the clock's offset, and one back by the clock itself; one after the
    // arming, by the offset at the wake-up too, as the timer may fire for it before it is cancelled.
    waiter->armed_offset_ns = read_offset_ns;
    const int64_t moved = realtime_offset_ns() - read_offset_ns;
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return kernel_wake::failed;
    if (now.tv_sec < since || moved >= STEP_LEAST_NS || moved <= -STEP_LEAST_NS)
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
        if (envp != nullptr && null >= 0 && dup2(null, STDIN_FILENO) >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0 &&
            setpgid(0, 0) == 0 && syscall(SYS_capset, &header, none) == 0 &&
            sigprocmask(SIG_SETMASK, &unblocked, nullptr) == 0)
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
