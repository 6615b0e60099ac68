// SYS_gettimeofday and SYS_settimeofday on every C library, for the code that makes those calls
// itself: ktz's kernel layer, and the test programs that check it.
#pragma once

#include <sys/syscall.h>

// musl names the calls for their 32-bit time on 32-bit targets (arm, i386); with a null time the
// time's width does not matter, and the timezone record is the same two ints.
#if !defined(SYS_gettimeofday) && defined(SYS_gettimeofday_time32)
#define SYS_gettimeofday SYS_gettimeofday_time32
#endif
#if !defined(SYS_settimeofday) && defined(SYS_settimeofday_time32)
#define SYS_settimeofday SYS_settimeofday_time32
#endif
#if !defined(SYS_gettimeofday) || !defined(SYS_settimeofday)
#error                                                                                                                 \
    "this target has no gettimeofday or settimeofday system call, through which alone the kernel's timezone record can be reached"
#endif
