// ktzd's loop: the offset in force written now, then at each change of the zone's offset, at each
// step of the clock and at each change of its zone file, with one absolute wake-up between them
// (docs/kernel.md, "How ktzd follows"); and the search for the zone it follows (docs/zones.md).
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "follow.h"
#include "hook.h"
#include "kernel.h"
#include "record.h"
#include "say.h"
#include "user.h"
#include "zones/rules.h"
#include "zones/tzif.h"
#include "zones/zones.h"

namespace {

const char CLOCK_FAILED[] = "Failed to read the clock: %s\n";
const char READY_FAILED[] = "Failed to notify readiness: %s\n";
const char START_FAILED[] = "Failed to start following: %s\n";

// Where a zone's name may be a zone file, and the system's own zone.
const char ZONEINFO[] = "/usr/share/zoneinfo/";
const char LOCALTIME[] = "/etc/localtime";

// The kernel refuses minutes beyond 15 hours either way; the record drops an offset's seconds.
constexpr int32_t RECORD_MOST = 15 * 3600 + 59;

// A zone file's bytes, which a zone read from it points into: one holds the zone followed, the
// other takes the file read anew, so that a broken file leaves the zone followed before. Page by
// page, so that a waiting follower holds only the pages a file fills (docs/performance.md,
// "Memory").
struct alignas(4096) zone_file {
    size_t size;
    unsigned char bytes[65536];
};
zone_file files[2];
char zoneinfo_path[PATH_MAX];

// The user and group a follower started as root becomes, by number, without -u: the usual
// nobody and nogroup.
constexpr uint32_t NOBODY = 65534;

// The user `name` of /etc/passwd, read into the second of `files`, which nothing holds yet, into
// *uid and *gid: whether it is there, not root, and with IDs that are real ones; false after
// saying why. An ID of all ones is none: setresuid and setresgid take it for "leave as is".
bool find_user(const char *name, uint32_t *uid, uint32_t *gid)
{
    zone_file &f = files[1];
    if (kernel_read_file("/etc/passwd", f.bytes, sizeof f.bytes, &f.size) != 0) {
        say(stderr, "Failed to read /etc/passwd: %s\n", strerror(errno));
        return false;
    }
    if (!passwd_user(reinterpret_cast<const char *>(f.bytes), f.size, name, uid, gid))
        say(stderr, "No user %s in /etc/passwd\n", name);
    else if (*uid == 0)
        say(stderr, "User %s is root: ktzd gives root up\n", name);
    else if (*uid == UINT32_MAX || *gid == UINT32_MAX)
        say(stderr, "User %s has user or group ID 4294967295, which means none\n", name);
    else
        return true;
    return false;
}

// The zone ktzd follows.
struct followed {
    const char *name;    // as given, or the system's zone file
    const char *path;    // its zone file, or nullptr
    const char *string;  // or the POSIX TZ string followed
    tz_zone zone;
    int file;      // of files, the one `zone` points into
    bool unread;   // the file could not be read anew, and that was said
    bool watched;  // the whole way to the file is watched, so that any change of it wakes ktzd
};
followed zone_followed;

// Whether `name` has a component "..": a zone's name stays within the zoneinfo directory.
bool climbs(const char *name)
{
    for (const char *at = name; *at != '\0'; ++at) {
        if ((at == name || at[-1] == '/') && at[0] == '.' && at[1] == '.' && (at[2] == '\0' || at[2] == '/'))
            return true;
    }
    return false;
}

// The line that says which zone was found: its name, its POSIX TZ string and an offset, as ktz's
// ZONE_FOUND writes it.
void say_found(FILE *to, const char *name, const char *string, int string_length, int32_t west)
{
    char hours[16];
    if (to == stderr)
        say_info("Set %s, %.*s, offset = %s\n", name, string_length, string, hours_text(west, hours));
    else
        say(to, "Set %s, %.*s, offset = %s\n", name, string_length, string, hours_text(west, hours));
}

// Reads the zone file at `path` into files[file] and *zone: 0; -1 where it cannot be read, errno
// set; 1 where it is no zone file, or one with offsets from `now` on that the record cannot hold.
int read_zone_file(const char *path, int file, int64_t now, tz_zone *zone)
{
    zone_file &f = files[file];
    if (kernel_read_file(path, f.bytes, sizeof f.bytes, &f.size) != 0)
        return -1;
    return tzif_read(f.bytes, f.size, zone) && tz_zone_within(*zone, now, RECORD_MOST) ? 0 : 1;
}

// The line that says which zone was found, for a zone file: its path, its footer's POSIX TZ
// string ("-" for none) and the offset in force now, in hours west.
void say_file(FILE *to, const followed &f, int64_t now)
{
    const bool footer = f.zone.footer_length > 0;
    say_found(to, f.path, footer ? f.zone.footer : "-", footer ? static_cast<int>(f.zone.footer_length) : 1,
              tz_zone_offset_at(f.zone, now));
}

// The zone file that `given` names into *f, at the clock's `now`, saying so on standard output:
// the file at that path, or for none the system's, or a name's file under ZONEINFO. 0; 1 where it
// names none, for the table to find; -1 after saying why, where it names a file that is no zone
// or that cannot be read, or climbs out of ZONEINFO.
int find_file(const char *given, int64_t now, followed *f)
{
    const bool system_zone = given == nullptr || *given == '\0';
    *f = {system_zone ? LOCALTIME : given, nullptr, nullptr, {}, 0, false, false};
    const bool path_given = system_zone || given[0] == '/';
    if (path_given) {
        f->path = f->name;
    } else if (!climbs(given) && strlen(given) < sizeof zoneinfo_path - sizeof ZONEINFO) {
        memcpy(zoneinfo_path, ZONEINFO, sizeof ZONEINFO - 1);
        memcpy(zoneinfo_path + sizeof ZONEINFO - 1, given, strlen(given) + 1);
        f->path = zoneinfo_path;
    }
    const int read = f->path != nullptr ? read_zone_file(f->path, 0, now, &f->zone) : -1;
    if (read == 0) {
        say_file(stdout, *f, now);
        return 0;
    }
    if (read < 0 && path_given)
        say(stderr, "Failed to read zone file %s: %s\n", f->path, strerror(errno));
    else if (read > 0 || climbs(given))
        say(stderr, UNKNOWN_ZONE, f->name);
    else
        return 1;
    return -1;
}

// The zone `given` names in the table, at the clock's `now`, into *f, saying so on standard
// output: a row's country name or POSIX TZ string, as ktz takes it, or its country name as tzdata
// spells it, by tzdata's rules of today where they are no longer the row's; a zone tzdata names
// that the table lacks; or any POSIX TZ string whose offsets the record can hold. False after
// saying why where it is none.
bool find_rules(const char *given, int64_t now, followed *f)
{
    f->path = nullptr;
    const tz_entry *row = match_zone(given);
    if (row == nullptr)
        row = match_zone_tzdata(given);
    // tzdata's rules, for a row named, not a string given, and for a zone the table lacks.
    const bool by_string = row != nullptr && strcmp(tz_text(row->posix_tz), given) == 0;
    const char *tzdata = by_string ? nullptr : tzdata_rules(row != nullptr ? tz_text(row->country) : given);
    const char *string = tzdata != nullptr ? tzdata : row != nullptr ? tz_text(row->posix_tz) : given;
    tz_rules rules{};
    const bool parsed = tzdata == nullptr && row != nullptr ? tz_parse_row(string, &rules) : tz_parse(string, &rules);
    f->zone = tz_zone_of(rules);
    if (!parsed || !tz_zone_within(f->zone, now, RECORD_MOST)) {
        say(stderr, UNKNOWN_ZONE, given);
        return false;
    }
    // A row's offset is its string's standard offset (table.cpp checks it).
    const char *name = row != nullptr ? tz_text(row->country) : given;
    f->string = string;
    say_found(stdout, name, string, static_cast<int>(strlen(string)), rules.standard);
    if (row != nullptr && tzdata != nullptr)
        say(stderr, "Following tzdata's rules for %s, which are no longer the table's: %s\n", name, tzdata);
    return true;
}

// The offset in force at `t`, in the record's minutes.
int minutes_at(const tz_zone &zone, int64_t t)
{
    return tz_zone_offset_at(zone, t) / 60;
}

// The line that says what was written, `minutes`, and until when, `next`.
void say_written(int minutes, int64_t next)
{
    if (next == TZ_NEVER) {
        say_info("tz_minuteswest set to %d, no change to follow\n", minutes);
        return;
    }
    const tz_civil at = tz_utc(next);
    say_info("tz_minuteswest set to %d, next change at %04lld-%02d-%02d %02d:%02d:%02d UTC\n", minutes,
             static_cast<long long>(at.year), at.month, at.day, at.hour, at.minute, at.second);
}

// Writes `minutes`, and says so in one line, so that a journal or a console shows what ktzd did
// and until when, the minutes found into *found: 0, or 1 after saying what the kernel refused.
int write_and_say(int minutes, int64_t next, int *found)
{
    if (write_minutes(minutes, found) != 0)
        return 1;
    say_written(minutes, next);
    return 0;
}

// Tells readiness on `fd`, where there is one: 0, or 1 after saying why it could not.
int tell_ready(int fd)
{
    return fd >= 0 && kernel_tell_ready(fd) != 0 ? report_refusal(READY_FAILED) : 0;
}

// Writes `minutes` where the record holds others, as anything else may have written since, the
// minutes found into *found: 0, or 1 after saying what the kernel refused.
int mend(int minutes, int64_t next, int *found)
{
    struct timezone was {};
    if (kernel_read_tz(&was) != 0)
        return report_refusal(READ_FAILED);
    *found = was.tz_minuteswest;
    return was.tz_minuteswest != minutes ? write_and_say(minutes, next, found) : 0;
}

// --- -S PROG ---------------------------------------------------------------------------------

// PROG, and what it is told: its runs' bookkeeping (hook.h) and the zone followed.
struct hooked {
    const char *program;  // or nullptr, for none
    const char *zone;
    hook_state state;
};
hooked zone_hook;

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

// Notes that `run` wrote the record: PROG started for it, or once the run under way ends.
void note_hook(hooked &h, const hook_run &run)
{
    if (h.program != nullptr && hook_note(&h.state, run))
        start_hook(h, run);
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

// Ends PROG's run under way as ktzd ends, saying so, which would outlive it, reparented to init:
// `status`, ktzd's.
int end_hook(hooked &h, int status)
{
    if (h.state.pid != 0 && !h.state.killed) {
        kernel_kill_group(h.state.pid);
        say(stderr, "%s still ran as ktzd ended: killed\n", h.program);
    }
    return status;
}

// Watches the way to the zone file anew, and says so where a part of it can no longer be watched.
void watch(kernel_waiter *waiter, followed &f)
{
    const bool was = f.watched;
    f.watched = kernel_watch(waiter, f.path) == 0;
    if (was && !f.watched)
        say(stderr, "Failed to watch %s: %s; it is read anew at each change and step only\n", f.path, strerror(errno));
}

// Watches the zone file anew and reads it anew: the zone it holds now where it is one, said where
// it is not the zone followed; else the zone followed before, which `say_failure` says once.
// Whether the zone is another than before.
bool reread(kernel_waiter *waiter, followed &f, int64_t now, bool say_failure)
{
    watch(waiter, f);  // first, so that a change after the read wakes ktzd
    const int other = 1 - f.file;
    tz_zone zone{};
    const int read = read_zone_file(f.path, other, now, &zone);
    if (read == 0) {
        const bool same = !f.unread && files[other].size == files[f.file].size &&
                          memcmp(files[other].bytes, files[f.file].bytes, files[other].size) == 0;
        f.zone = zone;
        f.file = other;
        f.unread = false;
        if (!same)
            say_file(stderr, f, now);
        return !same;
    }
    if (!say_failure || f.unread)
        return false;
    f.unread = true;
    if (read < 0)
        say(stderr, "Failed to read zone file %s: %s; following the zone read before\n", f.path, strerror(errno));
    else
        say(stderr, "%s is no longer a zone file; following the zone read before\n", f.path);
    return false;
}

// What a wake-up ends following with: 0 for an ending signal, 1 after saying why for a failure;
// -1 where it goes on.
int ending(kernel_wake wake)
{
    if (wake == kernel_wake::signalled)
        return 0;
    if (wake == kernel_wake::unready)
        return report_refusal(READY_FAILED);
    if (wake == kernel_wake::failed)
        return report_refusal("Failed to wait for the next change: %s\n");
    return -1;
}

// What a wake-up that wrote `minutes` is to PROG, `written` the minutes ktzd wrote before: a
// mend where they are the same, another writer's having been undone; else the zone's file read
// anew, a step of the clock, or a change.
hook_event written_by(kernel_wake wake, bool another_zone, int minutes, int written)
{
    if (minutes == written)
        return hook_event::mend;
    if (another_zone)
        return hook_event::zone;
    return wake == kernel_wake::clock_set ? hook_event::step : hook_event::change;
}

// A wake-up of a zone file's follower: the file read anew, at once where it changed and again at
// *settle, a second later; at a change or a step, only where the way to it is not wholly
// watched. Whether it holds another zone.
bool file_woken(kernel_waiter *waiter, followed &f, kernel_wake wake, int64_t now, int64_t *settle)
{
    const bool changed = wake == kernel_wake::zone_changed;
    if (changed)
        *settle = now + 1;
    else if (now >= *settle)
        *settle = TZ_NEVER;
    else if (f.watched)
        return false;
    return reread(waiter, f, now, !changed);
}

// How long before each change ktzd starts writing back what FAT file systems hold dirty at the old
// offset, where any is mounted: time enough for a write-back, which runs beside ktzd and never
// holds up the change's write, and little for anything to be dirtied anew (docs/kernel.md, "A FAT
// or exFAT card across a change").
constexpr int64_t FAT_FLUSH_LEAD = 2;

// The instant to wake at before the change at `next`, to start that write-back, where a FAT file
// system is mounted and `now` is before it; else TZ_NEVER.
int64_t flush_before(int64_t next, int64_t now)
{
    return next != TZ_NEVER && next - FAT_FLUSH_LEAD > now && kernel_fat_mounted() ? next - FAT_FLUSH_LEAD : TZ_NEVER;
}

// A wake-up for PROG: its end reaped, or its deadline met. Whether it was one.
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

// The wake-up at *flush_at, before the change at `next`: FAT written back, and no more of it until
// the change after. Whether it was that one.
bool flush_woken(kernel_wake wake, int64_t now, int64_t next, int64_t *flush_at)
{
    if (wake != kernel_wake::reached || now < *flush_at || now >= next)
        return false;
    if (kernel_flush_fat() < 0)
        say(stderr, "Failed to write back the FAT file systems before the change: %s\n", strerror(errno));
    *flush_at = TZ_NEVER;
    return true;
}

// The earliest of three instants.
int64_t earliest(int64_t a, int64_t b, int64_t c)
{
    const int64_t ab = a < b ? a : b;
    return ab < c ? ab : c;
}

// Standard error's messages, for a follower in the background whose caller has gone with its
// console: to syslog.
void to_syslog(int severity, const char *line, size_t length)
{
    kernel_syslog(severity, line, length);
}

// Follows `f` in this process from the clock's reading `now` on, readiness told on `ready` (or
// none, -1), PROG run after each write that changes the record, what it says logged once it is
// ready where `log` says so: the offset in force written now,
// then at each wake-up, the record compared with the offset in force. A change of the zone file
// is read at once, and again a second later, when a file written in place is whole and whatever
// else wrote the record at the change (timedated does) is mended. Until an ending signal.
int follow(followed &f, int64_t now, int ready, hooked &h, bool log)
{
    kernel_waiter waiter{};
    if (kernel_waiter_open(&waiter, ready) != 0)
        return report_refusal(START_FAILED);
    // Watched, then read once more: a change since the first reading, before the watch, counts.
    if (f.path != nullptr) {
        f.watched = true;
        reread(&waiter, f, now, true);
    }
    int64_t next = tz_zone_next_change(f.zone, now);
    int written = minutes_at(f.zone, now);
    int found = 0;
    if (write_and_say(written, next, &found) != 0)
        return 1;
    note_hook(h, {hook_event::start, written, found});
    int64_t settle = TZ_NEVER;
    int64_t flush_at = flush_before(next, now);
    for (;;) {
        const int64_t most = h.program != nullptr ? hook_wait_ms(h.state, kernel_monotonic_ms()) : -1;
        const kernel_wake wake = kernel_wait_until(&waiter, earliest(next, settle, flush_at), now, most);
        const int ended = ending(wake);
        if (ended >= 0)
            return end_hook(h, ended);
        if (log)
            say_logged = to_syslog;  // ready: the caller, who waited on the same stream, has returned
        if (hook_woken(h, wake))
            continue;
        if (kernel_clock_now(&now) != 0)
            return end_hook(h, report_refusal(CLOCK_FAILED));
        if (flush_woken(wake, now, next, &flush_at))
            continue;
        const bool another_zone = f.path != nullptr && file_woken(&waiter, f, wake, now, &settle);
        next = tz_zone_next_change(f.zone, now);
        flush_at = flush_before(next, now);
        const int minutes = minutes_at(f.zone, now);
        if (mend(minutes, next, &found) != 0)
            return end_hook(h, 1);
        if (found != minutes)
            note_hook(h, {written_by(wake, another_zone, minutes, written), minutes, found});
        written = minutes;
    }
}

}  // namespace

int cmd_follow(const char *zone, const follow_options &options)
{
    if (kernel_standard_streams() != 0)
        return report_refusal(START_FAILED);
    int64_t now = 0;
    if (kernel_clock_now(&now) != 0)
        return report_refusal(CLOCK_FAILED);
    followed &f = zone_followed;
    const int file = find_file(zone, now, &f);
    if (file < 0 || (file > 0 && !find_rules(zone, now, &f)))
        return UNKNOWN_ZONE_STATUS;
    if (!flush_output())
        return 1;
    // What would be written now, and until when: no privilege needed, nothing written.
    if (options.dry_run) {
        say_written(minutes_at(f.zone, now), tz_zone_next_change(f.zone, now));
        return 0;
    }
    if (options.ready >= 0 && !kernel_is_open(options.ready))
        return report_refusal(READY_FAILED);
    uint32_t uid = NOBODY;
    uint32_t gid = NOBODY;
    if (options.user != nullptr && !find_user(options.user, &uid, &gid))
        return 1;
    if (kernel_drop_privileges(uid, gid) != 0)
        return report_refusal("Failed to drop privileges: %s\n");
    hooked &h = zone_hook;
    // KTZ_ZONE, a value for TZ, which either C library takes: the file, else the rules.
    h = {options.hook, f.path != nullptr ? f.path : f.string, {}};
    if (options.foreground)
        return follow(f, now, options.ready, h, false);

    // In the background, everything that can fail is done before the caller returns 0, and a
    // zone that never changes, with no file to change and no PROG to run, leaves nothing behind.
    int found = 0;
    if (f.path == nullptr && h.program == nullptr && tz_zone_next_change(f.zone, now) == TZ_NEVER)
        return write_and_say(minutes_at(f.zone, now), TZ_NEVER, &found) != 0 ? 1 : tell_ready(options.ready);
    kernel_detached detached{};
    if (kernel_detach(&detached) != 0)
        return report_refusal(START_FAILED);
    // The journal, where systemd started it, takes standard error's lines as they are.
    if (detached.follower)
        return follow(f, now, detached.ready, h, !kernel_stderr_is_journal());
    if (detached.signal != 0)
        say(stderr, "Failed to start following: the follower was ended by signal %d\n", detached.signal);
    if (detached.status != 0)
        return detached.status;
    // A caller that cannot tell readiness leaves no follower for a supervisor to start again.
    if (tell_ready(options.ready) == 0)
        return 0;
    kernel_end_follower(detached.pid);
    return 1;
}
