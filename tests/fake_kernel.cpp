// The fake kernel layer, linked into the unit tests ahead of the library, whose real one it keeps out.
#include <cerrno>
#include <unistd.h>

#include "fake_kernel.h"
#include "kernel.h"

fake_kernel_state fake_kernel;

namespace {

// Records the call; true when it is the one the test wants refused.
bool refuse(bool write, const struct timezone &tz)
{
    const long out = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    fake_kernel.calls.push_back({write, tz, out, fake_kernel.clock});
    if (static_cast<int>(fake_kernel.calls.size()) - 1 != fake_kernel.fail_call)
        return false;
    errno = fake_kernel.fail_errno;
    return true;
}

int calls_so_far() { return static_cast<int>(fake_kernel.calls.size()); }

}  // namespace

int kernel_read_tz(struct timezone *tz)
{
    if (refuse(false, fake_kernel.record))
        return -1;
    *tz = fake_kernel.record;
    return 0;
}

int kernel_write_tz(const struct timezone *tz)
{
    if (refuse(true, *tz))
        return -1;
    fake_kernel.record = *tz;
    return 0;
}

int64_t kernel_clock_now() { return fake_kernel.clock; }

int kernel_drop_privileges()
{
    fake_kernel.dropped_after = calls_so_far();
    errno = EPERM;
    return fake_kernel.fail_drop ? -1 : 0;
}

int kernel_detach()
{
    fake_kernel.detached_after = calls_so_far();
    errno = EAGAIN;
    return fake_kernel.detach_result;
}

int kernel_waiter_open(kernel_waiter *waiter)
{
    *waiter = {-1, -1};
    return 0;
}

// The next scripted event, if it comes before `at`; else the clock reaches `at`. A script that
// never ends the wait fails it, after more waits than any test needs.
kernel_wake kernel_wait_until(const kernel_waiter &, int64_t at, int64_t since)
{
    fake_kernel.waits.push_back(at);
    if (fake_kernel.clock < since)
        return kernel_wake::clock_set;
    if (fake_kernel.waits.size() > 10000) {
        errno = ELOOP;
        return kernel_wake::failed;
    }
    if (!fake_kernel.events.empty() && fake_kernel.events.front().at < at) {
        const fake_event e = fake_kernel.events.front();
        fake_kernel.events.erase(fake_kernel.events.begin());
        fake_kernel.clock = e.signal ? e.at : e.to;
        return e.signal ? kernel_wake::signalled : kernel_wake::clock_set;
    }
    fake_kernel.clock = at;
    return kernel_wake::reached;
}
