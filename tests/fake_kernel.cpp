// The fake kernel layer, linked into the unit tests in place of the system calls.
#include <cerrno>
#include <unistd.h>

#include "fake_kernel.h"
#include "kernel.h"

fake_kernel_state fake_kernel;

namespace {

// Records the call; true when it is the one the test wants refused.
bool refuse(bool write, const struct timezone &tz)
{
    const long out = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    fake_kernel.calls.push_back({write, tz, out});
    if (static_cast<int>(fake_kernel.calls.size()) - 1 != fake_kernel.fail_call)
        return false;
    errno = fake_kernel.fail_errno;
    return true;
}

}  // namespace

int kernel_read_tz(struct timezone *tz)
{
    if (refuse(false, fake_kernel.record))
        return -1;
    *tz = fake_kernel.record;
    return 0;
}

int kernel_write_tz(const struct timezone *tz)
{
    if (refuse(true, *tz))
        return -1;
    fake_kernel.record = *tz;
    return 0;
}
