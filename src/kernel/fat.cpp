// FAT file systems: whether one is mounted, and what they hold dirty written back.
#include <fcntl.h>
#include <unistd.h>

#include <limits.h>
#include <string.h>

#include "kernel/kernel.h"

namespace {

// Whether `type` is a FAT file system's, as the mount table names it.
bool is_fat(const char *type, size_t length)
{
    return (length == 4 && memcmp(type, "vfat", 4) == 0) || (length == 5 && memcmp(type, "msdos", 5) == 0);
}

// The mount point of mount table line `line`, its escapes (\040 for a blank) taken, into `point`
// (PATH_MAX bytes): whether it is of a FAT file system. The line is "ID PARENT MAJOR:MINOR ROOT
// POINT OPTIONS [FIELDS...] - TYPE SOURCE OPTIONS" (proc(5), mountinfo).
bool fat_mount_of(const char *line, char *point)
{
    const char *at = line;
    for (int field = 0; field < 4 && at != nullptr; ++field) {
        at = strchr(at, ' ');
        at = at != nullptr ? at + 1 : nullptr;
    }
    const char *dash = at != nullptr ? strstr(at, " - ") : nullptr;
    if (dash == nullptr)
        return false;
    const char *type = dash + 3;
    if (!is_fat(type, strcspn(type, " ")))
        return false;
    size_t n = 0;
    for (; *at != ' ' && n + 1 < PATH_MAX; ++n) {
        const bool escape = at[0] == '\\' && at[1] >= '0' && at[1] <= '3' && at[2] >= '0' && at[2] <= '7' &&
                            at[3] >= '0' && at[3] <= '7';
        point[n] = escape ? static_cast<char>((at[1] - '0') * 64 + (at[2] - '0') * 8 + (at[3] - '0')) : *at;
        at += escape ? 4 : 1;
    }
    point[n] = '\0';
    return true;
}

// Calls `each` for the mount point of every FAT file system of this process's mount table, read
// a line at a time through one buffer, until it answers false: whether any was found. A line
// longer than the buffer is none.
template <typename F>
bool for_fat_mounts(F each)
{
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[PATH_MAX];
    char point[PATH_MAX];
    size_t used = 0;
    bool found = false;
    for (bool more = true; more;) {
        const ssize_t n = read(fd, buf + used, sizeof buf - 1 - used);
        more = n > 0;
        used += more ? static_cast<size_t>(n) : 0;
        buf[used] = '\0';
        char *line = buf;
        for (char *end; (end = strchr(line, '\n')) != nullptr; line = end + 1) {
            *end = '\0';
            if (fat_mount_of(line, point)) {
                found = true;
                more = more && each(point);
            }
        }
        const size_t rest = used - static_cast<size_t>(line - buf);
        used = rest == sizeof buf - 1 ? 0 : rest;  // a line too long for the buffer is dropped
        memmove(buf, line, used);
    }
    close(fd);
    return found;
}

}  // namespace

bool kernel_fat_mounted()
{
    return for_fat_mounts([](const char *) { return false; });
}

int kernel_flush_fat()
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    bool all = true;
    for_fat_mounts([&all](const char *point) {
        const int fd = open(point, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        all = fd >= 0 && syncfs(fd) == 0 && all;
        if (fd >= 0)
            close(fd);
        return true;
    });
    if (!all)
        sync();
    _exit(0);
}
