/* The floor: what get must do and nothing else, one gettimeofday system call and two lines of
 * output. Given an argument, it first prints a line as set's lookup does, a float with %.2f. */
#include <stdio.h>
#include <sys/time.h>
#include <unistd.h>

#include "kernel/syscalls.h" /* the calls' names on every C library */

int main(int argc, char *argv[])
{
    struct timezone tz;
    if (argc > 1)
        printf("Set %s, %s, offset = %.2f\n", argv[1], "CST-8", (double)(-8.0f * (float)argc / 2));
    syscall(SYS_gettimeofday, NULL, &tz);
    printf("tz_minuteswest: %d\n", tz.tz_minuteswest);
    printf("tz_dsttime: %d\n", tz.tz_dsttime);
    return 0;
}
