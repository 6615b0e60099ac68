// What the kernel layer's files share, and nothing outside the layer uses.
#pragma once

#include <signal.h>
#include <stdint.h>

namespace kernel_internal {

// The capability calls' records and numbers, as the kernel fixes them (linux/capability.h, which
// not every musl toolchain installs): version 3 takes each set as two 32-bit words. The kernel
// reads the members that the code does not.
struct cap_header {
    uint32_t version;  // cppcheck-suppress unusedStructMember
    int pid;           // cppcheck-suppress unusedStructMember
};
struct cap_data {
    uint32_t effective;
    uint32_t permitted;
    uint32_t inheritable;  // cppcheck-suppress unusedStructMember
};
constexpr uint32_t CAPABILITY_VERSION_3 = 0x20080522;
constexpr int CAP_SETPCAP_BIT = 8;
constexpr int CAP_SYS_TIME_BIT = 25;

/// SIGTERM, SIGINT and SIGHUP, the signals that end ktzd.
sigset_t ending_signals();

/// prctl(`option`, `arg`) by the raw system call.
long prctl_call(long option, long arg);

/// Reads every event there is on inotify descriptor `watch`: 1 where one concerns a watched file,
/// 0 where they are of other files in the directories, -1 with errno set where it cannot be read.
int watched_changed(int watch);

}  // namespace kernel_internal
