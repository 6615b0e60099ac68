// The runit guest: runit's runsv supervises ktzd -f as a run script runs it (tests/boot/runit/),
// with this init as process 1. ktzd crosses a real change of summer time; runsv starts it again
// after kill -9, and it writes the record again; sv down ends it with 0; never two at once.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "guest.h"

namespace {

const char SERVICE[] = "/etc/sv/ktzd";
const char FINISHED[] = "/run/ktzd-finished";  // what the finish script was given, a line each time

}  // namespace

[[noreturn]] void runit_boot()
{
    pin_to_cpu(0, 0);
    mkdir("/run", 0755);
    const ktzd_watch watch;
    set_clock(BERLIN_SPRING_2027 - 3);
    const char *const runsv[] = {"/usr/bin/runsv", SERVICE, nullptr};
    check(start_program(runsv) > 0, "runsv started");

    const supervised s = follow_supervised("runit");
    const pid_t again = check_started_again(s.follower, -120, "runit");

    char line[64];
    std::remove(FINISHED);
    const char *const down[] = {"/usr/bin/sv", "down", SERVICE, nullptr};
    const result r = run_argv(down);
    const struct timezone left = record();
    pid_t pids[4];
    std::printf("ktz-boot: sv down: status %d, said [%s%s], the finish script was given [%s]\n", r.status, r.out,
                r.err, last_line(FINISHED, line, sizeof line));
    check(again > 0 && r.status == 0 && std::strcmp(line, "0 0") == 0 && ktzd_processes(pids, 4) == 0 &&
              left.tz_minuteswest == -120,
          "runit: sv down ends ktzd with status 0, the record as it last wrote it");
    check(watch.most() == 1, "runit: never more than one ktzd");
    print_timing(s.change, s.steps);
    power_off();
}
