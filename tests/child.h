// A child of a test, waited for within a deadline: one that never ends (a child forked under
// qemu-user can hang in the emulator, where no alarm of its own reaches it) fails its test in
// seconds instead of holding the suite until CTest's timeout.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

/// Waits up to SECONDS for child PID to end, its wait status in STATUS: false where it had not
/// ended by then, and was killed and reaped.
inline bool reaped_within(pid_t pid, int *status, int seconds = 30)
{
    for (int waited_ms = 0;; waited_ms += 10) {
        const pid_t got = waitpid(pid, status, WNOHANG);
        if (got != 0)
            return got == pid;
        if (waited_ms >= seconds * 1000) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return false;
        }
        usleep(10 * 1000);
    }
}
