// The raw gettimeofday and settimeofday system calls, always with a null time: reading needs none,
// and a time handed back would step the clock and reset its NTP state (docs/kernel.md).
#include <unistd.h>

#include "kernel/kernel.h"
#include "kernel/syscalls.h"

int kernel_read_tz(struct timezone *tz)
{
    return static_cast<int>(syscall(SYS_gettimeofday, nullptr, tz));
}

int kernel_write_tz(const struct timezone *tz)
{
    return static_cast<int>(syscall(SYS_settimeofday, nullptr, tz));
}
