/* Saves and restores the kernel's timezone record around the benchmark: "tz_record" prints it as
 * two numbers, "tz_record MINUTES DSTTIME" writes it back, sealed first (docs/kernel.md). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <sys/time.h>
#include <unistd.h>

#include "kernel/syscalls.h" /* the calls' names on every C library */

int main(int argc, char *argv[])
{
    struct timezone tz;
    if (argc == 1) {
        if (syscall(SYS_gettimeofday, NULL, &tz) != 0) {
            fprintf(stderr, "tz_record: %s\n", strerror(errno));
            return 1;
        }
        printf("%d %d\n", tz.tz_minuteswest, tz.tz_dsttime);
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: tz_record [MINUTES DSTTIME]\n");
        return 1;
    }
    if (syscall(SYS_gettimeofday, NULL, &tz) == 0 &&
        (tz.tz_minuteswest != 0 || syscall(SYS_settimeofday, NULL, &tz) == 0)) {
        tz.tz_minuteswest = atoi(argv[1]);
        tz.tz_dsttime = atoi(argv[2]);
        if (syscall(SYS_settimeofday, NULL, &tz) == 0)
            return 0;
    }
    fprintf(stderr, "tz_record: %s\n", strerror(errno));
    return 1;
}
