// A kernel layer for tests: a timezone record and a real-time clock in memory, a log of every
// call, failures on demand, and a script of what happens while the follower waits.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <map>
#include <string>
#include <vector>

/// One call the commands made to the timezone record.
struct fake_call {
    bool write;          ///< a write, or else a read
    struct timezone tz;  ///< what was written, or what the read returned
    long stdout_bytes;   ///< bytes on standard output when the call was made
    int64_t at;          ///< the clock when it was made
};

/// Something that happens while the follower waits, once the clock reads `at`.
struct fake_event {
    int64_t at;                   ///< when, by the clock
    bool signal;                  ///< an ending signal comes; else the clock is set to `to`
    int64_t to;                   ///< where the clock is set
    int record = 0;               ///< with it, something else writes these minutes into the record, if not 0
    const char *file = nullptr;   ///< instead, this file of `files` changes, the clock left at `at`
    const char *bytes = nullptr;  ///< to these bytes, `size` of them; nullptr: it is removed
    size_t size = 0;
    bool unseen = false;    ///< nothing wakes the follower: only `record` or the file is written
    int child_status = -1;  ///< instead, the child started last ends with this wait status
};

/// A program the follower started.
struct fake_spawn {
    int pid;
    std::vector<std::string> argv;
    std::vector<std::string> environment;  ///< the variables given beside this process's own
    int64_t at;                            ///< the clock when it was started
    int record_minutes;                    ///< and the record's minutes then
};

/// Where a step of the follower's start came, in calls on the record before it, or -1 for never.
struct fake_mark {
    int calls = -1;
    int waits = -1;  ///< and waits armed before it
};

/// The fake kernel's state; tests set it up and read it back.
struct fake_kernel_state {
    struct timezone record {};                            ///< the kernel's timezone record
    std::vector<fake_call> calls;                         ///< every call on the record, failed ones included
    int fail_call = -1;                                   ///< index in calls of the call to refuse, or -1
    int fail_errno = 0;                                   ///< errno of the refused call
    int64_t clock = 0;                                    ///< the real-time clock
    int clock_reads_left = -1;                            ///< reads of the clock before it fails with EINVAL, or -1
    std::vector<fake_event> events;                       ///< what happens while waiting, in order of `at`
    std::vector<int64_t> waits;                           ///< every instant waited for
    bool fail_drop = false;                               ///< kernel_drop_privileges refuses, with EPERM
    bool fail_detach = false;                             ///< kernel_detach refuses, with EAGAIN
    bool as_caller = false;                               ///< kernel_detach goes on as the caller, not the follower
    int caller_status = 0;                                ///< as the caller: the follower's status, 0 for ready
    bool fail_waiter = false;                             ///< kernel_waiter_open refuses, with ENFILE
    bool ready_closed = false;                            ///< the readiness descriptor is not open (EBADF)
    bool fail_tell = false;                               ///< telling readiness fails, with EPIPE
    fake_mark dropped;                                    ///< kernel_drop_privileges
    std::pair<uint32_t, uint32_t> user{};                 ///< the user and group it was to become
    fake_mark detached;                                   ///< kernel_detach
    fake_mark opened;                                     ///< kernel_waiter_open
    std::vector<int> told;                                ///< each descriptor readiness was told on
    fake_mark first_told;                                 ///< the first readiness told
    int waiter_ready = -2;                                ///< the descriptor kernel_waiter_open was handed to keep
    std::map<std::string, std::string> files;             ///< the files kernel_read_file finds, by path
    std::vector<std::string> watched;                     ///< each path kernel_watch was given
    std::vector<std::string> read;                        ///< each path kernel_read_file was given
    bool fail_watch = false;                              ///< kernel_watch refuses, with ENOSPC; files change unseen
    bool watch_in_part = false;                           ///< with it, a part is watched (EACCES), the descriptor open
    std::map<std::string, std::string> changed_at_watch;  ///< files that change as the first watch is armed
    int caller_signal = 0;                                ///< as the caller: the signal that ended the follower
    int ended = 0;                                        ///< the follower kernel_end_follower ended, or 0
    int64_t monotonic_ms = 0;                             ///< the monotonic clock less the real-time clock, in ms
    std::vector<fake_spawn> spawned;                      ///< each program kernel_spawn started
    int spawn_errno = 0;                                  ///< kernel_spawn refuses with it, where not 0
    std::vector<std::pair<int, int>> reapable;            ///< children that ended, process ID and wait status
    std::vector<int> killed;                              ///< each process group kernel_kill_group killed
    bool fat_mounted = false;                             ///< a FAT file system is mounted
    std::vector<int64_t> fat_flushed;                     ///< the clock at each kernel_flush_fat
    bool journal = true;                                  ///< standard error is the journal's stream, as under
                                                          ///< systemd, so that the follower's lines stay there
    std::vector<std::string> logged;                      ///< each line sent to syslog, as "SEVERITY LINE"
};

/// The descriptor kernel_detach hands the follower to tell its caller it is ready.
inline constexpr int FAKE_DETACHED_READY = 99;

/// The follower's process ID that kernel_detach gives its caller.
inline constexpr int FAKE_FOLLOWER = 4242;

/// The one fake kernel the commands talk to.
extern fake_kernel_state fake_kernel;
