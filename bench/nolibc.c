/* The floor of set: what it must do with no C library at all, started by the kernel at _start.
 * It reads the kernel's timezone record, writes it back as read where its minutes are zero (the
 * seal of docs/kernel.md), writes -480 minutes, prints two lines
 * and exits; nothing checks the results. */
struct tz_record {
    int minuteswest;
    int dsttime;
};

#if defined(__x86_64__)
enum { SYS_WRITE = 1, SYS_EXIT = 60, SYS_GETTIMEOFDAY = 96, SYS_SETTIMEOFDAY = 164 };

static long sys3(long n, long a, long b, long c)
{
    long ret;
    __asm__ volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return ret;
}
#elif defined(__aarch64__)
enum { SYS_WRITE = 64, SYS_EXIT = 93, SYS_GETTIMEOFDAY = 169, SYS_SETTIMEOFDAY = 170 };

static long sys3(long n, long a, long b, long c)
{
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
}
#else
#error "no system call sequence for this architecture"
#endif

static const char LINES[] = "Set Asia/Taipei, CST-8, offset = -8.00\ntz_minuteswest set to -480\n";

void _start(void)
{
    struct tz_record tz;
    sys3(SYS_GETTIMEOFDAY, 0, (long)&tz, 0);
    sys3(SYS_WRITE, 1, (long)LINES, sizeof LINES - 1);
    if (tz.minuteswest == 0)
        sys3(SYS_SETTIMEOFDAY, 0, (long)&tz, 0);
    tz.minuteswest = -480;
    sys3(SYS_SETTIMEOFDAY, 0, (long)&tz, 0);
    sys3(SYS_EXIT, 0, 0, 0);
    for (;;) {
    }
}
