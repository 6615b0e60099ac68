// The BusyBox respawn guest: BusyBox init, process 1, runs ktzd -f from an inittab respawn line
// (tests/boot/busybox-respawn/inittab), this init having set the clock a little before a real
// change of summer time first. ktzd crosses it; BusyBox init starts it again after kill -9; never
// two at once.
#include <cstdio>

#include "guest.h"

[[noreturn]] void busybox_respawn_check()
{
    to_console();
    std::printf("\nktz-boot: check\n");
    pin_to_cpu(0, 0);
    const ktzd_watch watch;
    check_clock_unmoved();
    const supervised s = follow_supervised("busybox-respawn");
    check_started_again(s.follower, -120, "busybox-respawn");
    check(watch.most() == 1, "busybox-respawn: never more than one ktzd");
    print_timing(s.change, s.steps);
    power_off();
}
