// The verdict and the start of every boot, shared by the kinds of booted guest (guest.h).
#include "guest.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "raw_record.h"

namespace {

// check() adds to this count and power_off() turns it into the verdict, so a check made after
// power_off() has printed is not counted.
int failures = 0;

}  // namespace

void check(bool ok, const char *what)
{
    std::printf("ktz-boot: %s %s\n", ok ? "ok" : "FAIL", what);
    failures += ok ? 0 : 1;
}

[[noreturn]] void power_off(const char *const *by)
{
    std::printf("ktz-boot: verdict %s (%d failed)\n", failures == 0 ? "PASS" : "FAIL", failures);
    std::fflush(stdout);
    sync();
    // The init system's shutdown powers off; should it not, within a minute, this does.
    if (by != nullptr && run_argv(by).status == 0)
        sleep_for_ms(60000);
    // reboot() flushes no file systems, hence the sync() above. It returns only when refused, as
    // it is without CAP_SYS_BOOT, and the verdict then leaves as the exit status.
    reboot(RB_POWER_OFF);
    _exit(failures == 0 ? 0 : 1);
}

void slurp(int fd, char *buf, size_t size)
{
    size_t used = 0;
    ssize_t n;
    // A read may return less than asked, so it repeats until end of file, an error or a full
    // buffer; one byte stays free for the terminator.
    while (used + 1 < size && (n = read(fd, buf + used, size - 1 - used)) > 0)
        used += static_cast<size_t>(n);
    buf[used] = '\0';
    close(fd);
}

bool booted_with(const char *word)
{
    char line[4096] = {};
    const int fd = open("/proc/cmdline", O_RDONLY);
    if (fd < 0)
        return false;
    slurp(fd, line, sizeof line);
    // Only a whole word counts: looking for "a" in "ba a=1 a", the first match follows a letter,
    // the second ends at '=', and the third is accepted.
    for (const char *at = std::strstr(line, word); at != nullptr; at = std::strstr(at + 1, word)) {
        const char end = at[std::strlen(word)];
        if ((at == line || at[-1] == ' ') && (end == ' ' || end == '\n' || end == '\0'))
            return true;
    }
    return false;
}

void to_console()
{
    const int fd = open("/dev/console", O_RDWR);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

struct timezone start()
{
    mkdir("/dev", 0755);
    mkdir("/proc", 0555);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mount("proc", "/proc", "proc", 0, nullptr);
    to_console();
    std::printf("\nktz-boot: start\n");  // on a line of its own, after what the firmware printed

    // Status 0 clears STA_UNSYNC, and the error bounds are in microseconds. adjtimex() returns the
    // clock's state, which may be above 0, so only -1 is a failure.
    struct timex sync {};
    sync.modes = ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
    sync.status = 0;
    sync.maxerror = 1000;
    sync.esterror = 100;
    check(adjtimex(&sync) != -1 && synchronised(), "clock marked synchronised");

    struct utsname system {};
    uname(&system);
    std::printf("ktz-boot: release %s\n", system.release);

    const struct timezone boot = record();
    std::printf("ktz-boot: record at boot {%d, %d}\n", boot.tz_minuteswest, boot.tz_dsttime);
    check(same_record(boot, {0, 0}), "record at boot is {0, 0}");
    return boot;
}
