// The raw gettimeofday and settimeofday system calls, always with a null time: reading needs none,
// and a time handed back would step the clock and reset its NTP state.
#include <sys/syscall.h>
#include <unistd.h>

#include "kernel.h"

#if !defined(SYS_gettimeofday) || !defined(SYS_settimeofday)
#error "this target has no gettimeofday or settimeofday system call, through which alone the kernel's timezone record can be reached"
#endif

int kernel_read_tz(struct timezone *tz)
{
    return static_cast<int>(syscall(SYS_gettimeofday, nullptr, tz));
}

int kernel_write_tz(const struct timezone *tz)
{
    return static_cast<int>(syscall(SYS_settimeofday, nullptr, tz));
}
