// The user ktzd becomes in place of root: its line of /etc/passwd, read for one name.
#pragma once

#include <stddef.h>
#include <stdint.h>

/// Finds the user `name` in the `size` bytes of /etc/passwd's text at `text`: its user and group
/// IDs into *uid and *gid, whether it is there with both. A name with ':' is none.
bool passwd_user(const char *text, size_t size, const char *name, uint32_t *uid, uint32_t *gid);
