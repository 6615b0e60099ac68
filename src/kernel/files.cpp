// Files: a regular file read whole, never waiting on what is none.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include "kernel/kernel.h"

int kernel_read_file(const char *path, unsigned char *buf, size_t size, size_t *length)
{
    // Non-blocking, so that a FIFO or a device put in a file's place answers at once.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    int result = fstat(fd, &st);
    if (result == 0 && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        result = -1;
    }
    size_t used = 0;
    for (ssize_t n = 1; result == 0 && n > 0;) {
        unsigned char beyond = 0;
        n = used < size ? read(fd, buf + used, size - used) : read(fd, &beyond, 1);
        if (n > 0 && used == size) {
            errno = EFBIG;
            result = -1;
        } else if (n > 0) {
            used += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            result = -1;
        }
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    *length = used;
    return result;
}
