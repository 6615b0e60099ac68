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
    check_supervised("busybox-respawn", watch, nullptr);
    power_off();
}
