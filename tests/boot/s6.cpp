// The s6 guest: s6-supervise runs ktzd -f -d 3 with notification-fd 3 (init/s6/ktzd/), with this
// init as process 1. s6-svwait -U returns only once the record is right; ktzd crosses a real
// change of summer time; s6-supervise starts it again after kill -9; s6-svc -d ends it with 0;
// never two at once.
#include <sys/stat.h>

#include <cstdio>

#include "guest.h"

namespace {

const char SERVICE[] = "/etc/s6/ktzd";

}  // namespace

[[noreturn]] void s6_boot()
{
    pin_to_cpu(0, 0);
    mkdir("/run", 0755);
    const ktzd_watch watch;
    set_clock(BERLIN_SPRING_2027 - 3);
    const char *const supervise[] = {"/usr/bin/s6-supervise", SERVICE, nullptr};
    check(start_program(supervise) > 0, "s6-supervise started");
    // Up and ready, as s6 knows it from ktzd's newline: the record must be right by then.
    const char *const wait_up[] = {"/usr/bin/s6-svwait", "-U", "-t", "20000", SERVICE, nullptr};
    const result waited = run_argv(wait_up);
    const struct timezone when_ready = record();
    std::printf("ktz-boot: s6-svwait -U: status %d, said [%s%s], the record then {%d, %d}\n", waited.status, waited.out,
                waited.err, when_ready.tz_minuteswest, when_ready.tz_dsttime);
    check(waited.status == 0 && when_ready.tz_minuteswest == -60,
          "s6: s6-svwait -U returns once ktzd is ready, the record right by then");

    const char *const down[] = {"/usr/bin/s6-svc", "-d", SERVICE, nullptr};
    check_supervised("s6", watch, down);
    power_off();
}
