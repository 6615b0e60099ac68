// -S PROG's runs: what each is told, its start, its end reaped and said, and its kill at its
// deadline or as ktzd ends; the bookkeeping between them.
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <string.h>
#include <sys/wait.h>

#include "kernel/kernel.h"
#include "ktzd/prog.h"
#include "say.h"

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
    if (h->pid == 0)
        return true;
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
    if (h.pid == 0 || h.killed)
        return -1;
    return h.deadline > now ? h.deadline - now : 0;
}

namespace {

// `n` in decimal at `text`, which holds 12 bytes.
void int_text(int n, char *text)
{
    char digits[12];
    int length = 0;
    unsigned rest = n < 0 ? 0U - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    do {
        digits[length++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (n < 0)
        *text++ = '-';
    while (length > 0)
        *text++ = digits[--length];
    *text = '\0';
}

// `name` `value` at `text`, of `size` bytes, cut short where it must be.
char *variable(char *text, size_t size, const char *name, const char *value)
{
    const size_t n = strlen(name);
    memcpy(text, name, n);
    memcpy(text + n, value, strnlen(value, size - n - 1));
    text[n + strnlen(value, size - n - 1)] = '\0';
    return text;
}

// What PROG is given beside this process's environment, for as long as it takes to start it.
struct hook_environment {
    char *variables[3 + 1];
    char minutes[32];
    char old_minutes[32];
    char zone[PATH_MAX + 16];
};

// Starts PROG for `run`: its first argument the event, and in its environment, this process's
// beside, the minutes written (KTZ_MINUTES), those before (KTZ_OLD_MINUTES) and the zone
// (KTZ_ZONE), in place of any of those names there. Said where it cannot start.
void start_hook(hooked &h, const hook_run &run)
{
    // On the stack, no deeper than kernel_watch's walk: a waiting follower keeps every page it
    // ever touched (docs/performance.md, "Memory").
    hook_environment g;
    char minutes[12];
    char old_minutes[12];
    int_text(run.minutes, minutes);
    int_text(run.old_minutes, old_minutes);
    g.variables[0] = variable(g.minutes, sizeof g.minutes, "KTZ_MINUTES=", minutes);
    g.variables[1] = variable(g.old_minutes, sizeof g.old_minutes, "KTZ_OLD_MINUTES=", old_minutes);
    g.variables[2] = variable(g.zone, sizeof g.zone, "KTZ_ZONE=", h.zone);
    g.variables[3] = nullptr;
    char *argv[] = {const_cast<char *>(h.program), const_cast<char *>(hook_event_name(run.event)), nullptr};
    const int pid = kernel_spawn(h.program, argv, g.variables);
    if (pid < 0)
        say(stderr, "Failed to run %s: %s\n", h.program, strerror(errno));
    else
        hook_started(&h.state, pid, kernel_monotonic_ms());
}

// Reaps the children that ended, PROG said where it failed, and started again for what came
// meanwhile.
void reap_hooks(hooked &h)
{
    int status = 0;
    for (int pid; (pid = kernel_reap(&status)) > 0;) {
        if (pid != h.state.pid)
            continue;
        if (!h.state.killed && WIFEXITED(status) && WEXITSTATUS(status) != 0)
            say(stderr, "%s ended with status %d\n", h.program, WEXITSTATUS(status));
        else if (!h.state.killed && WIFSIGNALED(status))
            say(stderr, "%s was ended by signal %d\n", h.program, WTERMSIG(status));
        hook_run again{};
        if (hook_ended(&h.state, &again))
            start_hook(h, again);
    }
}

// Kills PROG, still running at its deadline, and says so; it is reaped as it ends.
void kill_hook(hooked &h)
{
    kernel_kill_group(h.state.pid);
    h.state.killed = true;
    say(stderr, "%s still ran after %d s: killed\n", h.program, static_cast<int>(HOOK_MOST_MS / 1000));
}

}  // namespace

void note_hook(hooked &h, const hook_run &run)
{
    if (h.program != nullptr && hook_note(&h.state, run))
        start_hook(h, run);
}

int end_hook(hooked &h, int status)
{
    if (h.state.pid != 0 && !h.state.killed) {
        kernel_kill_group(h.state.pid);
        say(stderr, "%s still ran as ktzd ended: killed\n", h.program);
    }
    return status;
}

bool hook_woken(hooked &h, kernel_wake wake)
{
    if (wake == kernel_wake::child_ended)
        reap_hooks(h);
    else if (wake == kernel_wake::timed_out)
        kill_hook(h);
    else
        return false;
    return true;
}
