// The record and the clock, shared by the kinds of booted guest (guest.h).
#include "guest.h"

#include <sys/timex.h>

#include <cerrno>

#include "raw_record.h"

const char BERLIN[] = "CET-1CEST,M3.5.0,M10.5.0/3";
const char SYDNEY[] = "AEST-10AEDT,M10.1.0,M4.1.0/3";

struct timezone record()
{
    struct timezone tz = UNREAD_RECORD;
    raw_read_record(&tz);
    return tz;
}

long long realtime_offset()
{
    return read_clock_offset(200).ns;
}

bool synchronised()
{
    struct timex tx {};
    return adjtimex(&tx) != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
}

bool set_clock(long long t)
{
    const struct timespec at = {static_cast<time_t>(t), 0};
    return clock_settime(CLOCK_REALTIME, &at) == 0;
}

void sleep_until(long long t)
{
    const struct timespec at = {static_cast<time_t>(t / SECOND), static_cast<long>(t % SECOND)};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

void sleep_for_ms(long long ms)
{
    const struct timespec d = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1000000)};
    nanosleep(&d, nullptr);
}

// A guest that the host leaves without a CPU for a while may take longer than a device to get there.
bool record_reads(int minutes)
{
    for (int i = 0; i < 100 && record().tz_minuteswest != minutes; ++i)
        sleep_for_ms(10);
    return record().tz_minuteswest == minutes;
}
