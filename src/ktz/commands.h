// The two commands of ktz, each returning the process's exit status.
#pragma once

/// Prints both fields of the kernel's timezone record: 0, or 1 if it cannot be read or printed.
int cmd_get();

/// Writes the standard offset of `zone`, in minutes, into the kernel's timezone record:
/// 0; UNKNOWN_ZONE_STATUS for a zone not in the table; 1 if the kernel refuses or the output
/// cannot be written.
int cmd_set(const char *zone);
