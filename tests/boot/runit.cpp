// The runit guest: runit's runsv supervises ktzd -f as a run script runs it (init/runit/ktzd/),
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

    const char *const down[] = {"/usr/bin/sv", "down", SERVICE, nullptr};
    check_supervised("runit", watch, down);
    power_off();
}
