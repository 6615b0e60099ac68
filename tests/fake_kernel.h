// A kernel layer for tests: a timezone record and a real-time clock in memory, a log of every
// call, failures on demand, and a script of what happens while the follower waits.
#pragma once

#include <stdint.h>
#include <sys/time.h>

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
    int64_t at;      ///< when, by the clock
    bool signal;     ///< an ending signal comes; else the clock is set to `to`
    int64_t to;      ///< where the clock is set
};

/// The fake kernel's state; tests set it up and read it back.
struct fake_kernel_state {
    struct timezone record{};        ///< the kernel's timezone record
    std::vector<fake_call> calls;    ///< every call on the record, failed ones included
    int fail_call = -1;              ///< index in calls of the call to refuse, or -1
    int fail_errno = 0;              ///< errno of the refused call
    int64_t clock = 0;               ///< the real-time clock
    std::vector<fake_event> events;  ///< what happens while waiting, in order of `at`
    std::vector<int64_t> waits;      ///< every instant waited for
    int detach_result = 0;           ///< what kernel_detach returns: 0 goes on as the child
    int detached_after = -1;         ///< calls on the record before kernel_detach, or -1
    int dropped_after = -1;          ///< calls on the record before kernel_drop_privileges, or -1
    bool fail_drop = false;          ///< kernel_drop_privileges refuses, with EPERM
};

/// The one fake kernel the commands talk to.
extern fake_kernel_state fake_kernel;
