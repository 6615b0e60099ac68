// The kernel's timezone record, read and written by raw system calls: the only code in ktz that
// talks to the kernel. The C library's wrappers do not carry the record reliably: glibc refuses a
// time and a timezone together, and musl ignores the timezone.
#pragma once

#include <sys/time.h>

/// Reads the kernel's timezone record into *tz; 0, or -1 with errno set.
int kernel_read_tz(struct timezone *tz);

/// Writes *tz as the kernel's timezone record, handing it no time; 0, or -1 with errno set.
int kernel_write_tz(const struct timezone *tz);
