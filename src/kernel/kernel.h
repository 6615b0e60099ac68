// The kernel layer, the only code of the programs that makes system calls, a file for each thing
// it asks of the kernel: the timezone record for both (record.cpp), and for ktzd the clock, the
// wake-up, the ending signals and readiness (wait.cpp), the watch of the zone file (watch.cpp),
// the start in the background and PROG (process.cpp), the privileges (privileges.cpp), the log
// (log.cpp), FAT mounts (fat.cpp) and files (files.cpp). See docs/kernel.md.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

/// Reads the kernel's timezone record into *tz; 0, or -1 with errno set.
int kernel_read_tz(struct timezone *tz);

/// Writes *tz as the kernel's timezone record, handing it no time; 0, or -1 with errno set.
int kernel_write_tz(const struct timezone *tz);

/// Reads the real-time clock, in whole seconds since the epoch, into *now; 0, or -1 with errno set.
int kernel_clock_now(int64_t *now);

/// Gives up every privilege but the one to write the record: started as root (any of the real,
/// effective or saved user IDs 0), becomes user `uid` and group `gid` with no supplementary
/// groups, and fails with EPERM unless its real, effective and saved IDs are then those; keeps of
/// its capabilities CAP_SYS_TIME alone, where it has it, in the effective, permitted and bounding
/// sets; sets no_new_privs. 0, or -1 with errno set.
int kernel_drop_privileges(uint32_t uid, uint32_t gid);

/// Puts /dev/null on whichever of standard input, output and error is not open, so that no
/// descriptor the process opens becomes one of them: 0, or -1 with errno set.
int kernel_standard_streams();

/// Reads the regular file at `path` whole into the `size` bytes at `buf`, its length into
/// *length, never waiting on what is no regular file: 0, or -1 with errno set (EFBIG where it
/// does not fit, EINVAL where it is no regular file).
int kernel_read_file(const char *path, unsigned char *buf, size_t size, size_t *length);

/// Whether descriptor `fd` is open; false with errno set where not.
bool kernel_is_open(int fd);

/// Writes one newline to descriptor `fd` and closes it: readiness, as s6 and other supervisors
/// wait for it. A reader that has gone is an error (EPIPE), never SIGPIPE. 0, or -1 with errno set.
int kernel_tell_ready(int fd);

/// Sends `line` (`length` bytes, no line break) to the system log, /dev/log, as ktzd's, of the
/// daemon facility, at syslog's `severity`, never waiting on a log that is full or gone: 0, or -1
/// with errno set.
int kernel_syslog(int severity, const char *line, size_t length);

/// Whether standard error is the systemd journal's stream (JOURNAL_STREAM, systemd.exec(5)).
bool kernel_stderr_is_journal();

/// Whether a FAT file system (vfat or msdos) is mounted, as this process's mount table has them.
bool kernel_fat_mounted();

/// Starts writing back, in a child process of its own, what is dirty on each FAT file system
/// mounted (syncfs, unprivileged; sync where a mount cannot be opened), so that the times of
/// inodes dirtied at one offset of the record are stored with that offset: the child's process
/// ID, for kernel_reap, or -1 with errno set.
int kernel_flush_fat();

/// Where kernel_detach left this process.
struct kernel_detached {
    bool follower;  ///< this is the follower, in the background; else its caller
    int ready;      ///< in the follower, the descriptor its caller awaits its readiness on
    int status;     ///< in the caller, 0 once the follower is ready, else the status it ended with
    int signal;     ///< in the caller, the signal that ended the follower before it was ready, or 0
    int pid;        ///< in the caller, the follower's process ID
};

/// Goes on in the background: blocks SIGTERM, SIGINT and SIGHUP for kernel_waiter to read and
/// forks. The child leaves the session and puts /dev/null on standard input and output; the
/// caller waits until the child is ready or ends. 0, or -1 with errno set.
int kernel_detach(kernel_detached *d);

/// Ends the follower `pid` that kernel_detach started, and waits until it has ended.
void kernel_end_follower(int pid);

/// What a follower waits on: the wake-up and the ending signals, and whom it tells it is ready.
struct kernel_waiter {
    int timer;                ///< a timerfd on the real-time clock
    int signals;              ///< a signalfd for SIGTERM, SIGINT and SIGHUP, and SIGCHLD
    int ready;                ///< the descriptor to tell readiness on once the first wake-up is armed, or -1
    int watch;                ///< an inotify descriptor on the zone file's directories (kernel_watch), or -1
    int64_t armed_offset_ns;  ///< the real-time clock less the monotonic one, when the timer was armed
};

/// Readies this process to wait, keeping descriptor `ready` (or none, -1) for *waiter, which no
/// child inherits: moves to `/`, closes every other descriptor from 3 up, ignores SIGPIPE, blocks
/// SIGTERM, SIGINT, SIGHUP and SIGCHLD and opens the descriptors to wait on. 0, or -1 with errno
/// set.
int kernel_waiter_open(kernel_waiter *waiter, int ready);

/// Watches for the replacement, the rewriting or the removal of the file at absolute `path` and of
/// every name on the way to it as the kernel resolves it, each directory and each link, the
/// links' own ways included (up to the kernel's 40 links), by the directories that hold them:
/// kernel_wait_until then answers kernel_wake::zone_changed. The names watched before are no
/// longer. 0 where the whole way is watched; -1 with errno set where a part of it is not, as for a
/// directory the process may not read (EACCES), past the limit of watches (ENOSPC), past 40 links
/// (ELOOP): what could be watched stays watched.
int kernel_watch(kernel_waiter *waiter, const char *path);

/// What ended a wait.
enum class kernel_wake {
    reached,       ///< the clock reached the instant waited for
    clock_set,     ///< the clock was set, even past the instant, or had gone back before it was read
    zone_changed,  ///< a file that kernel_watch watches was replaced, rewritten or removed
    child_ended,   ///< a child process ended, for kernel_reap
    timed_out,     ///< the milliseconds to wait at most went by
    signalled,     ///< SIGTERM, SIGINT or SIGHUP came
    unready,       ///< readiness could not be told, errno says why
    failed,        ///< the kernel refused, errno says why
};

/// Arms the wake-up for real-time instant `at` (INT64_MAX: only a step), tells readiness the
/// first time it is armed, and sleeps until the clock reads `at`, the clock is set, a watched
/// file changes, a child ends, `most_ms` milliseconds go by (-1: no limit), or an ending signal
/// comes. `since` is the clock as last read: a clock found behind it has been set back meanwhile.
kernel_wake kernel_wait_until(kernel_waiter *waiter, int64_t at, int64_t since, int64_t most_ms);

/// The monotonic clock, in milliseconds.
int64_t kernel_monotonic_ms();

/// Starts `program` by its path with the arguments `argv` and this process's whole environment,
/// less the variables that `extra` names and then `extra`, each nullptr-ended, in a process group
/// of its own, as this process's user with no capabilities at all, every signal at its default
/// and none blocked, standard input /dev/null and standard output this process's standard
/// error: its process ID, or -1 with errno set, exec's own where the program could not be run.
int kernel_spawn(const char *program, char *const argv[], char *const extra[]);

/// Reaps a child that has ended, its wait status into *status: its process ID, or 0 where none has.
int kernel_reap(int *status);

/// Kills every process of the process group that `pid` leads.
void kernel_kill_group(int pid);
