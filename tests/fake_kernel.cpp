// The fake kernel layer, linked into the unit tests ahead of the library, whose real one it keeps out.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_kernel.h"
#include "kernel/kernel.h"

// Tests script this state before a call and inspect it afterwards; the functions below take their
// answers from it and log to it what they were asked.
fake_kernel_state fake_kernel;

namespace {

// Records the call; true when it is the one the test wants refused.
bool refuse(bool write, const struct timezone &tz)
{
    // The offset of the descriptor counts only bytes that have left stdio's buffer, which lets a
    // test prove that output was flushed before the call. It is -1 where standard output cannot
    // seek, such as a pipe.
    const long out = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    fake_kernel.calls.push_back({write, tz, out, fake_kernel.clock});
    // The call is already logged, so its number is the size less one: fail_call 0 refuses the
    // first call, and a negative value refuses none.
    if (static_cast<int>(fake_kernel.calls.size()) - 1 != fake_kernel.fail_call)
        return false;
    errno = fake_kernel.fail_errno;
    return true;
}

fake_mark here()
{
    // Marks how many calls and waits came before an event, so a test can check its order against
    // them.
    return {static_cast<int>(fake_kernel.calls.size()), static_cast<int>(fake_kernel.waits.size())};
}

// Sets errno to `e` and answers -1 where `fail`, else 0.
int answer(bool fail, int e)
{
    // errno is set on success as well, so only the return value tells whether the call failed.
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
    // A count of 2 lets two reads succeed and fails the third and later ones; a negative count
    // never runs out.
    if (fake_kernel.clock_reads_left == 0)
        return answer(true, EINVAL);
    if (fake_kernel.clock_reads_left > 0)
        --fake_kernel.clock_reads_left;
    *now = fake_kernel.clock;
    return 0;
}

int kernel_drop_privileges(uint32_t uid, uint32_t gid)
{
    fake_kernel.dropped = here();
    fake_kernel.user = {uid, gid};
    return answer(fake_kernel.fail_drop, EPERM);
}

int kernel_standard_streams()
{
    return 0;
}

int kernel_read_file(const char *path, unsigned char *buf, size_t size, size_t *length)
{
    fake_kernel.read.emplace_back(path);
    const auto file = fake_kernel.files.find(path);
    if (file == fake_kernel.files.end())
        return answer(true, ENOENT);
    // A file of exactly `size` bytes still fits. On either failure the buffer and length are left
    // untouched.
    if (file->second.size() > size)
        return answer(true, EFBIG);
    std::memcpy(buf, file->second.data(), file->second.size());
    *length = file->second.size();
    return 0;
}

int kernel_watch(kernel_waiter *waiter, const char *path)
{
    fake_kernel.watched.emplace_back(path);
    // These changes land as the watch is set, so a file read earlier may already be out of date.
    // They are applied once, even when the watch itself fails.
    for (const auto &file : fake_kernel.changed_at_watch)
        fake_kernel.files[file.first] = file.second;
    fake_kernel.changed_at_watch.clear();
    // A failure in part still leaves a watch in the waiter while returning -1 with EACCES; a full
    // failure leaves -1 there and gives ENOSPC.
    waiter->watch = fake_kernel.fail_watch && !fake_kernel.watch_in_part ? -1 : 77;
    return answer(fake_kernel.fail_watch, fake_kernel.watch_in_part ? EACCES : ENOSPC);
}

int kernel_syslog(int severity, const char *line, size_t length)
{
    fake_kernel.logged.push_back(std::to_string(severity) + " " + std::string(line, length));
    return 0;
}

bool kernel_stderr_is_journal()
{
    return fake_kernel.journal;
}

bool kernel_fat_mounted()
{
    return fake_kernel.fat_mounted;
}

int kernel_flush_fat()
{
    fake_kernel.fat_flushed.push_back(fake_kernel.clock);
    return 900;
}

void kernel_end_follower(int pid)
{
    fake_kernel.ended = pid;
}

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

// No process is forked: `as_caller` picks which side's answer is returned, so a test follows one
// side at a time.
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
    *waiter = {-1, -1, ready, -1, 0};
    return answer(fake_kernel.fail_waiter, ENFILE);
}

int64_t kernel_monotonic_ms()
{
    // The correction cancels clock steps. A step at 100 to 3700 adds -3600000 to it, so this gives
    // 100000 both before and after.
    return fake_kernel.clock * 1000 + fake_kernel.monotonic_ms;
}

int kernel_spawn(const char *, char *const argv[], char *const extra[])
{
    if (fake_kernel.spawn_errno != 0)
        return answer(true, fake_kernel.spawn_errno);
    // Process ids run 500, 501 and so on in order of spawning; a refused spawn is not recorded and
    // uses none. The clock and the record's minutes are kept as they stood at the spawn.
    fake_spawn s{500 + static_cast<int>(fake_kernel.spawned.size()),
                 {},
                 {},
                 fake_kernel.clock,
                 fake_kernel.record.tz_minuteswest};
    for (char *const *a = argv; *a != nullptr; ++a)
        s.argv.emplace_back(*a);
    for (char *const *e = extra; *e != nullptr; ++e)
        s.environment.emplace_back(*e);
    fake_kernel.spawned.push_back(s);
    return s.pid;
}

int kernel_reap(int *status)
{
    // Children are handed over in the order they ended, one a call, and 0 means none is waiting,
    // as with waitpid() and WNOHANG.
    if (fake_kernel.reapable.empty())
        return 0;
    const auto ended = fake_kernel.reapable.front();
    fake_kernel.reapable.erase(fake_kernel.reapable.begin());
    *status = ended.second;
    return ended.first;
}

void kernel_kill_group(int pid)
{
    // The killed child becomes reapable at once, so the next wait that gets as far as checking for
    // children reports child_ended.
    fake_kernel.killed.push_back(pid);
    fake_kernel.reapable.emplace_back(pid, SIGKILL);  // as waitpid gives a death by SIGKILL
}

// Arms, tells readiness the first time, then: a child's end already waiting; the next scripted
// event, if it comes before `at` and `most_ms`; else the clock reaches `at`, or advances by
// `most_ms`, in whole seconds. A script that never ends the wait fails it, after more waits than
// any test needs.
kernel_wake kernel_wait_until(kernel_waiter *waiter, int64_t at, int64_t since, int64_t most_ms)
{
    fake_kernel.waits.push_back(at);
    // A clock behind `since` has been set back, and this is reported before any scripted event is
    // used up.
    if (fake_kernel.clock < since)
        return kernel_wake::clock_set;
    if (waiter->ready >= 0) {
        const int ready = waiter->ready;
        // Cleared before telling, so readiness is told once per waiter even when the telling
        // fails.
        waiter->ready = -1;
        if (kernel_tell_ready(ready) != 0)
            return kernel_wake::unready;
    }
    if (fake_kernel.waits.size() > 10000) {
        errno = ELOOP;
        return kernel_wake::failed;
    }
    if (!fake_kernel.reapable.empty())
        return kernel_wake::child_ended;
    // Milliseconds round up to whole seconds: 1500 sets the deadline 2 seconds ahead, and 0 sets
    // it at the present clock. A negative limit means no deadline.
    const int64_t deadline = most_ms < 0 ? INT64_MAX : fake_kernel.clock + (most_ms + 999) / 1000;
    // Both comparisons are strict, so an event due exactly at `at` or at the deadline stays queued
    // for a later wait.
    while (!fake_kernel.events.empty() && fake_kernel.events.front().at < at &&
           fake_kernel.events.front().at < deadline) {
        const fake_event e = fake_kernel.events.front();
        fake_kernel.events.erase(fake_kernel.events.begin());
        // Only a plain clock step uses `to`; the other kinds leave the clock at the moment they
        // happen.
        const bool in_place = e.signal || e.file != nullptr || e.unseen || e.child_status >= 0;
        fake_kernel.monotonic_ms += (e.at - (in_place ? e.at : e.to)) * 1000;  // a step moves no monotonic clock
        fake_kernel.clock = in_place ? e.at : e.to;
        if (e.child_status >= 0) {
            // The status goes to the child spawned last, so the script must have had one spawned
            // by then.
            fake_kernel.reapable.emplace_back(fake_kernel.spawned.back().pid, e.child_status);
            return kernel_wake::child_ended;
        }
        // Changes the record without logging a call, as a write by another process would; 0 means
        // no change, so an event cannot set zero minutes.
        if (e.record != 0)
            fake_kernel.record.tz_minuteswest = e.record;
        if (e.file != nullptr && e.bytes != nullptr)
            fake_kernel.files[e.file] = std::string(e.bytes, e.size);
        else if (e.file != nullptr)
            fake_kernel.files.erase(e.file);
        // The change has been made and the clock moved, but the waiter is not woken, so the loop
        // goes on to the next event.
        if (e.unseen || (e.file != nullptr && fake_kernel.fail_watch))
            continue;
        if (e.file != nullptr)
            return kernel_wake::zone_changed;
        return e.signal ? kernel_wake::signalled : kernel_wake::clock_set;
    }
    // A tie goes to the timeout: from clock 100, a limit of 1500 ms and `at` of 102 both fall on
    // 102, and the answer is timed_out.
    if (most_ms >= 0 && deadline <= at) {
        fake_kernel.clock = deadline;
        return kernel_wake::timed_out;
    }
    if (at == INT64_MAX) {
        errno = ELOOP;  // nothing scripted would ever end this wait
        return kernel_wake::failed;
    }
    fake_kernel.clock = at;
    return kernel_wake::reached;
}
