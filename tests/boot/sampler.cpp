// The record sampled, beside a reference wake-up, shared by the kinds of booted guest (guest.h).
#include "guest.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "raw_record.h"

// Measures how soon the timezone record switches, against a reference wake-up for the same event.
// A sampler runs two threads: one waits for the reference on CPU 0, the other reads the record in
// a tight loop on the last CPU and timestamps both. time_change and switch_timing await the
// switch, call finish to join the threads, and only then read the counts and the reference. The
// resulting timings are ranked by in_time, worse and better, where -1 stands for an event never
// seen.
int last_cpu()
{
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1;
}

// A `who` of 0 is the calling thread alone, which lets the sampler's two threads sit on different
// CPUs.
void pin_to_cpu(pid_t who, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(who, sizeof set, &set);
}

// An instant no guest reaches: a reference armed for it wakes only when the clock is set.
constexpr long long NO_INSTANT = 1LL << 40;

// Units differ: `from` is in nanoseconds of the real-time clock, `reference_at` in seconds. With a
// `reference_dir`, `reference_at` is ignored and a file moved into that directory is the
// reference. On return the reference is armed, but the sampling thread may not have read yet;
// started() waits for that.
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
            armed = timer >= 0 && inotify_add_watch(timer, reference_dir, IN_MOVED_TO) >= 0;
        } else {
            timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
            struct itimerspec at {};
            at.it_value.tv_sec = static_cast<time_t>(reference_at > 0 ? reference_at : NO_INSTANT);
            // TFD_TIMER_CANCEL_ON_SET makes the descriptor readable when the clock is set, so poll
            // wakes for a step as well as for the instant itself.
            armed =
                timer >= 0 && timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &at, nullptr) == 0;
        }
        // Set even where arming failed, or the constructor would spin forever; the reference then
        // simply stays unseen.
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
        if (from > 0)
            sleep_until(from);
        // The clocks are read only once something is seen, right after the read that saw it:
        // reading a clock source such as x86's HPET is emulated I/O that holds qemu's one lock,
        // which the other CPU's timer interrupt needs too.
        int last = record().tz_minuteswest;
        first = last;
        sampling = true;
        bool woke = false;
        while (!stop.load(std::memory_order_relaxed)) {
            const struct timezone tz = record();
            // The waker only raises a flag; this loop takes the time, so the reference and the
            // record are seen with the same polling delay.
            const bool reference_now = !woke && reference_woke.load(std::memory_order_relaxed);
            ++reads;
            // A value outside the allowed pair counts at each read, not once per change; only the
            // first is kept for the message.
            if (tz.tz_minuteswest != allowed[0] && tz.tz_minuteswest != allowed[1] && strays++ == 0)
                stray = tz;
            const bool changed = tz.tz_minuteswest != last && changes.load() < 16;
            if (!changed && !reference_now)
                continue;
            const seen_change now = {tz.tz_minuteswest, nanoseconds(CLOCK_REALTIME), nanoseconds(CLOCK_MONOTONIC)};
            if (reference_now) {
                reference = now;
                woke = true;
                reference_seen = true;
            }
            if (changed) {
                // The entry is filled before the count rises, because to() may walk the entries
                // from another thread while sampling goes on.
                seen[changes.load()] = now;
                changes.fetch_add(1);
                last = tz.tz_minuteswest;
            }
        }
    });
}

// Searches from the newest change back, so a value reached twice gives its latest switch. The
// pointer is into this sampler and ends with it; the value at the first read is no change and is
// not found.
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

// Gives up after about two seconds (200 waits of 10 ms) without saying so; callers find out from
// to() returning null.
void sampler::await(int minutes) const
{
    for (int i = 0; i < 200 && (reference_seen.load() == false || to(minutes) == nullptr); ++i)
        sleep_for_ms(10);
}

void sampler::finish()
{
    stop = true;
    if (thread.joinable())
        thread.join();
    if (waker.joinable()) {
        const uint64_t one = 1;
        // Wakes the waker's poll where the reference never fired; otherwise the join below would
        // not return.
        if (write(unwait, &one, sizeof one) != sizeof one)
            std::printf("ktz-boot: the reference could not be stopped: %s\n", std::strerror(errno));
        waker.join();
        close(unwait);
    }
}

bool in_time(const timing &t)
{
    // A negative time fails, so a record that switched early, say at -0.20 ms, is refused like one
    // never seen.
    return t.ktzd_ms >= 0 && t.reference_ms >= 0 && t.ktzd_ms <= t.reference_ms + REFERENCE_MARGIN_MS;
}

const char *timing_text(const timing &t, char *text, size_t size)
{
    if (t.try_number > 1)
        std::snprintf(text, size, "%+.2f ms (reference %+.2f ms, try %d)", t.ktzd_ms, t.reference_ms, t.try_number);
    else
        std::snprintf(text, size, "%+.2f ms (reference %+.2f ms)", t.ktzd_ms, t.reference_ms);
    return text;
}

timing worse(const timing &a, const timing &b)
{
    // A timing that is not in time outranks one that is, and `a` is returned where both fail.
    // Otherwise the lag behind the reference decides: 0.50 ms against 0.20 is worse than 0.60
    // against 0.50.
    if (!in_time(a) || !in_time(b))
        return in_time(a) ? b : a;
    return a.ktzd_ms - a.reference_ms >= b.ktzd_ms - b.reference_ms ? a : b;
}

timing better(const timing &a, const timing &b)
{
    const bool seen_a = a.ktzd_ms >= 0 && a.reference_ms >= 0;
    const bool seen_b = b.ktzd_ms >= 0 && b.reference_ms >= 0;
    // Being in time comes first, then having both events seen; only equals are compared by lag,
    // and a tie keeps `a`.
    if (in_time(a) != in_time(b) || seen_a != seen_b)
        return in_time(a) || (!in_time(b) && seen_a) ? a : b;
    return a.ktzd_ms - a.reference_ms <= b.ktzd_ms - b.reference_ms ? a : b;
}

void check_in_time(const char *what, const timing &best)
{
    char said[224], text[64];
    std::snprintf(said, sizeof said, "%s, %s", what, timing_text(best, text, sizeof text));
    check(in_time(best), said);
}

// `change` is in seconds since the epoch, `before` and `after` in minutes west. Each try sets the
// clock back to two seconds before the change, so the same change can be crossed repeatedly.
timing time_change(const char *zone, long long change, int before, int after)
{
    char what[160];
    std::snprintf(what, sizeof what, "%s: the record switched in time for the change", zone);
    return best_of_tries(
        what,
        [=] {
            set_clock(change - 2);
            record_reads(before);
        },
        [=] {
            const long long offset_before = realtime_offset();
            // Sampling starts half a second ahead, so that the first read still finds `before`;
            // the reference timer is armed for the change itself.
            sampler s(before, after, change * SECOND - 500000000, change);
            sleep_until(change * SECOND + 100000000);
            s.await(after);
            s.finish();
            const long long moved = realtime_offset() - offset_before;
            const seen_change *switched = s.to(after);
            timing ms;
            // The real-time clock fits here, as the change is an instant on it; switch_timing
            // needs the monotonic one, since its callers may step the clock.
            ms.ktzd_ms = switched != nullptr ? static_cast<double>(switched->real_ns - change * SECOND) / 1e6 : -1;
            ms.reference_ms =
                s.reference.real_ns >= 0 ? static_cast<double>(s.reference.real_ns - change * SECOND) / 1e6 : -1;
            char said[160], text[64];
            timing_text(ms, text, sizeof text);
            std::printf("ktz-boot: %s: %ld reads, the record switched %s after the change, which moved the clock by "
                        "%lld ns\n",
                        zone, s.reads, text, moved);
            std::snprintf(said, sizeof said, "%s: the sampler started before the change, the record %d", zone, before);
            check(s.first == before, said);
            std::snprintf(said, sizeof said, "%s: the sampler saw no record but %d and %d", zone, before, after);
            check(s.strays == 0, said);
            if (s.strays != 0)
                std::printf("ktz-boot: %ld stray records, the first {%d, %d}\n", s.strays, s.stray.tz_minuteswest,
                            s.stray.tz_dsttime);
            std::snprintf(said, sizeof said, "%s: the change moved the clock by less than 1 ms", zone);
            check(std::llabs(moved) < 1000000, said);
            return ms;
        });
}

// `from` must be a CLOCK_MONOTONIC reading. The sampler is finished here and cannot be reused. A
// false `done` fails the check whatever the record reads.
timing switch_timing(sampler &s, long long from, int minutes, bool done, const char *what)
{
    s.await(minutes);
    s.finish();
    const seen_change *switched = s.to(minutes);
    timing ms;
    ms.ktzd_ms = switched != nullptr ? static_cast<double>(switched->mono_ns - from) / 1e6 : -1;
    ms.reference_ms = s.reference.mono_ns >= 0 ? static_cast<double>(s.reference.mono_ns - from) / 1e6 : -1;
    char said[192], text[64];
    std::printf("ktz-boot: %s: the record reads %d %s\n", what, minutes, timing_text(ms, text, sizeof text));
    std::snprintf(said, sizeof said, "%s: the record reads %d, nothing else seen", what, minutes);
    // The record is read once more after sampling, so a switch that did not last fails too.
    check(done && s.strays == 0 && record().tz_minuteswest == minutes, said);
    return ms;
}

namespace {

// Where step_to's clock was before the step, for a try again.
long long stepped_from = 0;
// Both are at namespace scope so that `back`, which captures nothing, can reach them.
int stepped_back_to = 0;

}  // namespace

timing step_to(long long t, int minutes, int other, void (*again)())
{
    // Whole seconds, so a further try starts up to a second earlier than the first did.
    stepped_from = nanoseconds(CLOCK_REALTIME) / SECOND;
    stepped_back_to = other;
    char what[48];
    std::snprintf(what, sizeof what, "step to %lld", t);
    char judged[96];
    std::snprintf(judged, sizeof judged, "%s: the record in time", what);
    const auto back = [] {
        set_clock(stepped_from);
        record_reads(stepped_back_to);
    };
    const auto once = [&] {
        sampler s(minutes, other);
        // Without this wait the step could come before the first read, and the switch would never
        // show as a change.
        s.started();
        const long long stepped = nanoseconds(CLOCK_MONOTONIC);
        set_clock(t);
        return switch_timing(s, stepped, minutes, true, what);
    };
    return again != nullptr ? best_of_tries(judged, again, once) : best_of_tries(judged, back, once);
}
