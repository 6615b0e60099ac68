// Guests whose init system runs ktz, shared by the kinds of booted guest (guest.h).
#include "guest.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Where the clock offset at boot is kept for the check that runs once an init system has run ktz.
const char OFFSET_FILE[] = "/ktz-boot-offset";

}  // namespace

// The kernel's FAT modules loaded, as if built in, and the clock's offset noted; then the init
// system takes over as process 1.
[[noreturn]] void hand_over(const char *init, const char *const *argv)
{
    check(load_fat_modules(), "FAT modules loaded");
    FILE *f = std::fopen(OFFSET_FILE, "w");
    check(f != nullptr && std::fprintf(f, "%lld\n", realtime_offset()) > 0 && std::fclose(f) == 0,
          "clock offset noted");
    std::printf("ktz-boot: handing over to %s\n", init);
    std::fflush(stdout);
    const char *const alone[] = {init, nullptr};
    execv(init, const_cast<char *const *>(argv != nullptr ? argv : alone));
    std::printf("ktz-boot: exec %s: %s\n", init, std::strerror(errno));
    check(false, "the init system started");
    power_off();
}

void check_clock_unmoved()
{
    long long at_boot = 0;
    FILE *f = std::fopen(OFFSET_FILE, "r");
    const bool noted = f != nullptr && std::fscanf(f, "%lld", &at_boot) == 1;
    if (f != nullptr)
        std::fclose(f);
    const long long moved = realtime_offset() - at_boot;
    std::printf("ktz-boot: the clock moved by %lld ns since init took over\n", moved);
    check(noted && std::llabs(moved) < 1000000, "the clock moved by less than 1 ms");
}
