// A kernel layer for tests: a timezone record in memory, a log of every call, failures on demand.
#pragma once

#include <sys/time.h>

#include <vector>

/// One call the commands made to the kernel layer.
struct fake_call {
    bool write;               ///< a write, or else a read
    struct timezone tz;       ///< what was written, or what the read returned
    long stdout_bytes;        ///< bytes on standard output when the call was made
};

/// The fake kernel's state; tests set it up and read it back.
struct fake_kernel_state {
    struct timezone record{};       ///< the kernel's timezone record
    std::vector<fake_call> calls;   ///< every call, failed ones included
    int fail_call = -1;             ///< index of the call to refuse, or -1
    int fail_errno = 0;             ///< errno of the refused call
};

/// The one fake kernel the commands talk to.
extern fake_kernel_state fake_kernel;
