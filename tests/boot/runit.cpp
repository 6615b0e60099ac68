// The runit guest: runit's runsv supervises ktzd -f as a run script runs it (tests/boot/runit/),
// with this init as process 1. ktzd crosses a real change of summer time; runsv starts it again
// after kill -9, and it writes the record again; sv down ends it with 0; never two at once.
#include <sys/stat.h>

#include "guest.h"

namespace {

const char SERVICE[] = "/etc/sv/ktzd";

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
    check_started_again(s.follower, -120, "runit");

    const char *const down[] = {"/usr/bin/sv", "down", SERVICE, nullptr};
    check_brought_down(down, -120, "runit");
    check(watch.most() == 1, "runit: never more than one ktzd");
    print_timing(s.change, s.steps);
    power_off();
}
