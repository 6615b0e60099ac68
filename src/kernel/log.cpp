// The log: syslog's socket, and whether standard error is the journal.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "kernel/kernel.h"

namespace {

// `n` in decimal at `at`: the end of it. No printf, whose floating point ktzd does without.
char *decimal(char *at, unsigned n)
{
    char digits[10];
    int length = 0;
    do {
        digits[length++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (length > 0)
        *at++ = digits[--length];
    return at;
}

}  // namespace

int kernel_syslog(int severity, const char *line, size_t length)
{
    // "<PRI>ktzd[PID]: LINE", which every syslogd takes, each adding the time itself.
    constexpr unsigned LOG_DAEMON_FACILITY = 3 << 3;
    char text[1100];
    char *at = text;
    *at++ = '<';
    at = decimal(at, LOG_DAEMON_FACILITY | static_cast<unsigned>(severity));
    memcpy(at, ">ktzd[", 6);
    at = decimal(at + 6, static_cast<unsigned>(getpid()));
    memcpy(at, "]: ", 3);
    at += 3;
    const size_t room = sizeof text - static_cast<size_t>(at - text);
    memcpy(at, line, length < room ? length : room);
    const ssize_t n = at - text + static_cast<ssize_t>(length < room ? length : room);
    static int log = -1;  // connected once, and again where the log was started anew
    for (int tries = 0; tries < 2; ++tries) {
        if (log < 0) {
            log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            memcpy(to.sun_path, "/dev/log", sizeof "/dev/log");
            if (log >= 0 && connect(log, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                const int failed = errno;
                close(log);
                log = -1;
                errno = failed;
            }
            if (log < 0)
                return -1;
        }
        if (send(log, text, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL) == n)
            return 0;
        if (errno == EAGAIN)
            return -1;  // dropped: a line lost is better than a change missed
        close(log);
        log = -1;
    }
    return -1;
}

bool kernel_stderr_is_journal()
{
    const char *stream = getenv("JOURNAL_STREAM");
    struct stat st {};
    if (stream == nullptr || fstat(STDERR_FILENO, &st) != 0)
        return false;
    char *end = nullptr;
    const unsigned long long device = strtoull(stream, &end, 10);
    if (end == stream || *end != ':')
        return false;
    const char *inode_text = end + 1;
    const unsigned long long inode = strtoull(inode_text, &end, 10);
    return end != inode_text && *end == '\0' && device == st.st_dev && inode == st.st_ino;
}
