// The control guest: this init makes the first timezone write since boot itself, unsealed, to show
// that the kernel shifts the clock on it. Without that, a passing ktz guest would prove nothing.
#include <cstdio>
#include <cstdlib>

#include "guest.h"
#include "raw_record.h"

// The kernel adds tz_minuteswest minutes to the clock on the first write: -480 is -8 hours.
[[noreturn]] void control_boot()
{
    const struct timezone taipei = {-480, 0};
    const long long before = realtime_offset();
    const long wrote = raw_write_record(&taipei);
    const long long moved = realtime_offset() - before;
    std::printf("ktz-boot: control: unsealed first write moved CLOCK_REALTIME by %lld ns\n", moved);
    check(wrote == 0 && same_record(record(), taipei), "control: record is {-480, 0}");
    check(std::llabs(moved + 480LL * 60 * 1000000000) < 1000000000,
          "control: the kernel shifted the clock by -8 hours, as a first write without a seal does");
    power_off();
}
