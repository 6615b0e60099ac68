// The bookkeeping of PROG's runs (hook.h).
#include "hook.h"

const char *hook_event_name(hook_event event)
{
    switch (event) {
    case hook_event::start:
        return "start";
    case hook_event::change:
        return "change";
    case hook_event::step:
        return "step";
    case hook_event::mend:
        return "mend";
    case hook_event::zone:
        return "zone";
    }
    return "";
}

bool hook_note(hook_state *h, const hook_run &run)
{
    // Nothing runs, so the state stays untouched until hook_started fills it; a failed start
    // leaves it idle.
    if (h->pid == 0)
        return true;
    // Waiting runs merge into one that keeps the oldest minutes: 0 to -480, then -480 to -540, is
    // told as 0 to -540.
    const int old = h->pending ? h->next.old_minutes : run.old_minutes;
    h->next = {run.event, run.minutes, old};
    h->pending = true;
    return false;
}

void hook_started(hook_state *h, int pid, int64_t now)
{
    *h = {pid, now + HOOK_MOST_MS, false, false, {}};
}

bool hook_ended(hook_state *h, hook_run *run)
{
    const bool again = h->pending;
    *run = h->next;
    *h = {};
    return again;
}

int64_t hook_wait_ms(const hook_state &h, int64_t now)
{
    // A killed run has no deadline left; a past one would give 0 again and again until it is
    // reaped.
    if (h.pid == 0 || h.killed)
        return -1;
    return h.deadline > now ? h.deadline - now : 0;
}
