// ktzd's one command.
#pragma once

/// Writes the offset in force now in `zone`, then follows the zone's changes and every step of the
/// clock in the background: 0 (after the first write, or on SIGTERM, SIGINT or SIGHUP, or for a
/// zone that never changes); -1 for a zone not in the table; 1 if the kernel refuses or the
/// output cannot be written.
int cmd_follow(const char *zone);
