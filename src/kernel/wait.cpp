// Waiting: the clock, the one wake-up, the ending signals and readiness. The wake-up is a timerfd
// armed for an absolute instant of the real-time clock that the kernel cancels whenever the clock
// is set, so that a step of the clock is seen at once and nothing else wakes it (docs/kernel.md,
// "How ktzd follows").
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>
#include <stdint.h>

#include "kernel/internal.h"
#include "kernel/kernel.h"

// 32-bit glibc builds need _TIME_BITS=64 (CMakeLists.txt) for changes after January 2038.
static_assert(sizeof(time_t) >= 8, "time_t must have 64 bits");

using kernel_internal::watched_changed;

sigset_t kernel_internal::ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

namespace {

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
    sigset_t waited = kernel_internal::ending_signals();
    sigaddset(&waited, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &waited, nullptr) != 0)
        return -1;
    waiter->ready = ready;
    waiter->watch = -1;
    waiter->signals = signalfd(-1, &waited, SFD_CLOEXEC | SFD_NONBLOCK);
    waiter->timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    return waiter->signals >= 0 && waiter->timer >= 0 ? 0 : -1;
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
