// The fake kernel layer, linked into the unit tests ahead of the library, whose real one it keeps out.
#include <cerrno>
#include <cstring>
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

fake_mark here() { return {static_cast<int>(fake_kernel.calls.size()), static_cast<int>(fake_kernel.waits.size())}; }

// Sets errno to `e` and answers -1 where `fail`, else 0.
int answer(bool fail, int e)
{
    errno = e;
    return fail ? -1 : 0;
}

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

int kernel_clock_now(int64_t *now)
{
    if (fake_kernel.clock_reads_left == 0)
        return answer(true, EINVAL);
    if (fake_kernel.clock_reads_left > 0)
        --fake_kernel.clock_reads_left;
    *now = fake_kernel.clock;
    return 0;
}

int kernel_drop_privileges()
{
    fake_kernel.dropped = here();
    return answer(fake_kernel.fail_drop, EPERM);
}

int kernel_standard_streams() { return 0; }

int kernel_read_file(const char *path, unsigned char *buf, size_t size, size_t *length)
{
    fake_kernel.read.emplace_back(path);
    const auto file = fake_kernel.files.find(path);
    if (file == fake_kernel.files.end())
        return answer(true, ENOENT);
    if (file->second.size() > size)
        return answer(true, EFBIG);
    std::memcpy(buf, file->second.data(), file->second.size());
    *length = file->second.size();
    return 0;
}

int kernel_watch(kernel_waiter *waiter, const char *path)
{
    fake_kernel.watched.emplace_back(path);
    waiter->watch = fake_kernel.fail_watch ? -1 : 77;
    return answer(fake_kernel.fail_watch, ENOSPC);
}

void kernel_end_follower(int pid) { fake_kernel.ended = pid; }

bool kernel_is_open(int)
{
    errno = EBADF;
    return !fake_kernel.ready_closed;
}

int kernel_tell_ready(int fd)
{
    if (fake_kernel.told.empty())
        fake_kernel.first_told = here();
    fake_kernel.told.push_back(fd);
    return answer(fake_kernel.fail_tell, EPIPE);
}

int kernel_detach(kernel_detached *d)
{
    fake_kernel.detached = here();
    if (fake_kernel.fail_detach)
        return answer(true, EAGAIN);
    *d = fake_kernel.as_caller
             ? kernel_detached{false, -1, fake_kernel.caller_status, fake_kernel.caller_signal, FAKE_FOLLOWER}
             : kernel_detached{true, FAKE_DETACHED_READY, 0, 0, 0};
    return 0;
}

int kernel_waiter_open(kernel_waiter *waiter, int ready)
{
    fake_kernel.opened = here();
    fake_kernel.waiter_ready = ready;
    *waiter = {-1, -1, ready, -1};
    return answer(fake_kernel.fail_waiter, ENFILE);
}

// Arms, tells readiness the first time, then: the next scripted event, if it comes before `at`;
// else the clock reaches `at`. A script that never ends the wait fails it, after more waits than
// any test needs.
kernel_wake kernel_wait_until(kernel_waiter *waiter, int64_t at, int64_t since)
{
    fake_kernel.waits.push_back(at);
    if (fake_kernel.clock < since)
        return kernel_wake::clock_set;
    if (waiter->ready >= 0) {
        const int ready = waiter->ready;
        waiter->ready = -1;
        if (kernel_tell_ready(ready) != 0)
            return kernel_wake::unready;
    }
    if (fake_kernel.waits.size() > 10000) {
        errno = ELOOP;
        return kernel_wake::failed;
    }
    while (!fake_kernel.events.empty() && fake_kernel.events.front().at < at) {
        const fake_event e = fake_kernel.events.front();
        fake_kernel.events.erase(fake_kernel.events.begin());
        fake_kernel.clock = e.signal || e.file != nullptr || e.unseen ? e.at : e.to;
        if (e.record != 0)
            fake_kernel.record.tz_minuteswest = e.record;
        if (e.file != nullptr && e.bytes != nullptr)
            fake_kernel.files[e.file] = std::string(e.bytes, e.size);
        else if (e.file != nullptr)
            fake_kernel.files.erase(e.file);
        if (e.unseen || (e.file != nullptr && fake_kernel.fail_watch))
            continue;
        if (e.file != nullptr)
            return kernel_wake::zone_changed;
        return e.signal ? kernel_wake::signalled : kernel_wake::clock_set;
    }
    if (at == INT64_MAX) {
        errno = ELOOP;  // nothing scripted would ever end this wait
        return kernel_wake::failed;
    }
    fake_kernel.clock = at;
    return kernel_wake::reached;
}
