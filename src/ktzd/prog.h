// -S PROG, the program ktzd runs after each write that changes the record, as BusyBox's ntpd -S
// runs its: one run at a time, never waited for, killed after a minute, and once more after it
// ends for whatever came meanwhile; its runs' bookkeeping, and their starts, reaps and kills
// through the kernel layer (docs/kernel.md, "The program run at each change").
#pragma once

#include <stdint.h>

#include "kernel/kernel.h"

/// What wrote the record, PROG's first argument.
enum class hook_event { start, change, step, mend, zone };

/// The word PROG is given for `event`: "start", "change", "step", "mend" or "zone".
const char *hook_event_name(hook_event event);

/// A run of PROG: what wrote, the minutes written, and those the record held before.
struct hook_run {
    hook_event event;
    int minutes;
    int old_minutes;
};

/// How long a run may take before it is killed, in milliseconds.
inline constexpr int64_t HOOK_MOST_MS = 60000;

/// PROG's runs as the loop keeps them.
struct hook_state {
    int pid;           ///< the run under way, or 0
    int64_t deadline;  ///< when it is killed, on the monotonic clock in milliseconds
    bool killed;       ///< killed, and not reaped yet
    bool pending;      ///< writes came while it ran
    hook_run next;     ///< the run for them: the last one's event and minutes, the first one's old
};

/// Notes that `run` wrote the record: true where PROG is to start for it now, none being under
/// way; else it is kept for the run after the one under way.
bool hook_note(hook_state *h, const hook_run &run);

/// Notes that PROG is under way as process `pid`, from monotonic `now` (ms).
void hook_started(hook_state *h, int pid, int64_t now);

/// Notes that the run under way ended: true, with *run, where PROG is to start again for the
/// writes that came meanwhile.
bool hook_ended(hook_state *h, hook_run *run);

/// Milliseconds from monotonic `now` until the run under way is to be killed: 0 for at once, -1
/// where none is under way or it is killed already.
int64_t hook_wait_ms(const hook_state &h, int64_t now);

/// PROG, and what it is told: its runs' bookkeeping and the zone followed.
struct hooked {
    const char *program;  // or nullptr, for none
    const char *zone;
    hook_state state;
};

/// Notes that `run` wrote the record: PROG started for it, or once the run under way ends.
void note_hook(hooked &h, const hook_run &run);

/// Ends PROG's run under way as ktzd ends, saying so, which would outlive it, reparented to init:
/// `status`, ktzd's.
int end_hook(hooked &h, int status);

/// A wake-up for PROG: its end reaped, or its deadline met. Whether it was one.
bool hook_woken(hooked &h, kernel_wake wake);
