// The system calls that only ktzd makes. Its one wake-up is a timerfd armed for an absolute
// instant of the real-time clock that the kernel cancels whenever the clock is set, so that a
// step of the clock is seen at once and nothing else wakes it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>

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

// Every descriptor from 3 up, in one call where the kernel has close_range (5.9), else one by one
// up to the limit of open files.
void close_from_3()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    struct rlimit files{};
    const rlim_t limit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? files.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < limit; ++fd)
        close(static_cast<int>(fd));
}

}  // namespace

int64_t kernel_clock_now()
{
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// By the raw system calls on every C library: musl declares no capset, glibc only in libcap's
// header.
int kernel_drop_privileges()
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
    const uint32_t time = caps[0].permitted & (1u << CAP_SYS_TIME_BIT);
    caps[0] = {time, time, 0};
    caps[1] = {0, 0, 0};
    if (syscall(SYS_capset, &header, caps) != 0)
        return -1;
    return prctl_call(PR_SET_NO_NEW_PRIVS, 1) == 0 ? 0 : -1;
}

int kernel_detach()
{
    // Blocked before the fork, so that the child never has their default actions; kernel_waiter
    // reads them.
    const sigset_t ending = ending_signals();
    if (sigprocmask(SIG_BLOCK, &ending, nullptr) != 0)
        return -1;
    const pid_t child = fork();
    if (child != 0)
        return child;
    // Out of the caller's session, off any mount it was started in, and holding nothing the
    // caller left open: not its files, nor its standard output, which a shell's $(...) reads to
    // its end. Standard error stays: it says what ktzd does, and a reader that goes away must not
    // end it.
    setsid();
    if (chdir("/") != 0)
        return -1;
    close_from_3();
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0)
        return -1;
    close(null);
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

int kernel_waiter_open(kernel_waiter *waiter)
{
    const sigset_t ending = ending_signals();
    waiter->signals = signalfd(-1, &ending, SFD_CLOEXEC);
    waiter->timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    return waiter->signals >= 0 && waiter->timer >= 0 ? 0 : -1;
}

kernel_wake kernel_wait_until(const kernel_waiter &waiter, int64_t at, int64_t since)
{
    struct itimerspec wake{};
    wake.it_value.tv_sec = static_cast<time_t>(at);
    // The kernel arms the timer, but answers ECANCELED where the clock was set since the timer
    // last fired or was read, as while the caller wrote the offset for the last wake-up.
    if (timerfd_settime(waiter.timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &wake, nullptr) != 0)
        return errno == ECANCELED ? kernel_wake::clock_set : kernel_wake::failed;
    // Before the first arming the timer sees no step: one back since the caller read the clock is
    // seen here. One forward is no matter: the offset is the same up to `at`, and past it the
    // timer fires.
    if (kernel_clock_now() < since)
        return kernel_wake::clock_set;
    struct pollfd fds[2] = {{waiter.signals, POLLIN, 0}, {waiter.timer, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
        if (errno != EINTR)
            return kernel_wake::failed;
    }
    if (fds[0].revents != 0)
        return kernel_wake::signalled;
    uint64_t expirations = 0;
    if (read(waiter.timer, &expirations, sizeof expirations) == sizeof expirations)
        return kernel_wake::reached;
    return errno == ECANCELED ? kernel_wake::clock_set : kernel_wake::failed;
}
