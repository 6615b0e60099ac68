// The OpenRC guest: Debian's OpenRC starts the Alpine package's ktzd.initd from the default
// runlevel, under supervise-daemon, as the user ktz of /etc/conf.d/ktzd's zone, with this init
// as process 1. `openrc default` returns with ktzd following; it crosses a real change of summer
// time; supervise-daemon starts it again after kill -9; `rc-service ktzd stop` ends it; never two
// at once.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "guest.h"

namespace {

// The user ktz of the guest's /etc/passwd, as the package's pre-install makes it.
constexpr int KTZ_UID = 100;

// Runs `openrc default` in a child that then reaps, as an init reaps, the processes it leaves:
// supervise-daemon, whose end `rc-service ktzd stop` awaits, and which this process, which reaps
// only what it runs, would leave a zombie. Whether openrc ended with 0.
bool openrc_default()
{
    int told[2];
    if (pipe(told) != 0)
        return false;
    const pid_t reaper = fork();
    if (reaper == 0) {
        close(told[0]);
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        const char *const openrc[] = {"/sbin/openrc", "default", nullptr};
        const result started = run_argv(openrc);
        std::printf("ktz-boot: openrc default: status %d, said [%s%s]\n", started.status, started.out, started.err);
        std::fflush(stdout);
        const char status = static_cast<char>(started.status);
        if (write(told[1], &status, 1) != 1)
            _exit(1);
        close(told[1]);
        for (;;) {
            if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD)
                sleep_for_ms(100);
        }
    }
    close(told[1]);
    char status = 1;
    const bool told_status = read(told[0], &status, 1) == 1;
    close(told[0]);
    return reaper > 0 && told_status && status == 0;
}

}  // namespace

[[noreturn]] void openrc_boot()
{
    pin_to_cpu(0, 0);
    mkdir("/run", 0755);
    const ktzd_watch watch;
    // Ten minutes before the change: however long OpenRC takes, ktzd starts in winter time.
    set_clock(BERLIN_SPRING_2027 - 600);
    const bool started = openrc_default();
    const char *const status[] = {"/sbin/rc-service", "ktzd", "status", nullptr};
    const result running = run_argv(status);
    std::printf("ktz-boot: rc-service ktzd status: status %d, said [%s%s]\n", running.status, running.out, running.err);
    check(started && running.status == 0, "openrc: openrc default starts the runlevel, ktzd in it");

    const char *const stop[] = {"/sbin/rc-service", "ktzd", "stop", nullptr};
    check_supervised("openrc", watch, stop, KTZ_UID, false);
    power_off();
}
