// The user ktzd becomes in place of root: -u USER's, by its line of /etc/passwd, else 65534.
#pragma once

#include <stdint.h>

/// The user and group a follower started as root becomes, by number, without -u: the usual
/// nobody and nogroup.
inline constexpr uint32_t NOBODY = 65534;

/// The user `name` of /etc/passwd, read into the second of `files`, which nothing holds yet, into
/// *uid and *gid: whether it is there, not root, and with IDs that are real ones; false after
/// saying why. An ID of all ones is none: setresuid and setresgid take it for "leave as is".
bool find_user(const char *name, uint32_t *uid, uint32_t *gid);
