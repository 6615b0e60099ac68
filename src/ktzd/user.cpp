// The user of -u USER, found in /etc/passwd and checked for one that gives root up.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kernel/kernel.h"
#include "ktzd/passwd.h"
#include "ktzd/user.h"
#include "ktzd/zone.h"
#include "say.h"

// The IDs are stored before they are checked, so after false *uid and *gid may hold a refused
// pair, such as 0.
bool find_user(const char *name, uint32_t *uid, uint32_t *gid)
{
    // Borrowed as scratch space: find_file reads the zone into zone_files[0], which stays intact,
    // but the first reread fills this one.
    zone_file &f = zone_files[1];
    if (kernel_read_file("/etc/passwd", f.bytes, sizeof f.bytes, &f.size) != 0) {
        say(stderr, "Failed to read /etc/passwd: %s\n", strerror(errno));
        return false;
    }
    // id_field accepts up to 4294967295, so that value parses and is refused only below.
    if (!passwd_user(reinterpret_cast<const char *>(f.bytes), f.size, name, uid, gid))
        say(stderr, "No user %s in /etc/passwd\n", name);
    else if (*uid == 0)
        say(stderr, "User %s is root: ktzd gives root up\n", name);
    else if (*uid == UINT32_MAX || *gid == UINT32_MAX)
        say(stderr, "User %s has user or group ID 4294967295, which means none\n", name);
    else
        return true;
    return false;
}
