// Where ktzd's zone comes from: its zone file, the table or a POSIX TZ string (zone.cpp), and the
// zone file read anew as it changes (reread.cpp). See docs/zones.md.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "kernel/kernel.h"
#include "zones/tzif.h"

/// A zone file's bytes, which a zone read from it points into: one holds the zone followed, the
/// other takes the file read anew, so that a broken file leaves the zone followed before. Page by
/// page, so that a waiting follower holds only the pages a file fills (docs/performance.md,
/// "Memory").
struct alignas(4096) zone_file {
    size_t size;
    unsigned char bytes[65536];
};
/// The two: one holds the zone followed, the other takes a file read anew, or /etc/passwd.
extern zone_file zone_files[2];

/// The zone ktzd follows.
struct followed {
    const char *name;    // as given, or the system's zone file
    const char *path;    // its zone file, or nullptr
    const char *string;  // or the POSIX TZ string followed
    tz_zone zone;
    int file;      // of zone_files, the one `zone` points into
    bool unread;   // the file could not be read anew, and that was said
    bool watched;  // the whole way to the file is watched, so that any change of it wakes ktzd
};

/// Reads the zone file at `path` into zone_files[file] and *zone: 0; -1 where it cannot be read, errno
/// set; 1 where it is no zone file, or one with offsets from `now` on that the record cannot hold.
int read_zone_file(const char *path, int file, int64_t now, tz_zone *zone);

/// The line that says which zone was found, for a zone file: its path, its footer's POSIX TZ
/// string ("-" for none) and the offset in force now, in hours west.
void say_file(FILE *to, const followed &f, int64_t now);

/// The zone `given` names, at the clock's `now`, into *f, saying so on standard output: its zone
/// file, else the table's or a POSIX TZ string's rules. False after saying why where it is none.
bool find_zone(const char *given, int64_t now, followed *f);

/// Watches the zone file anew and reads it anew: the zone it holds now where it is one, said where
/// it is not the zone followed; else the zone followed before, which `say_failure` says once.
/// Whether the zone is another than before.
bool reread(kernel_waiter *waiter, followed &f, int64_t now, bool say_failure);

/// A wake-up of a zone file's follower: the file read anew, at once where it changed and again at
/// *settle, a second later; at a change or a step, only where the way to it is not wholly
/// watched. Whether it holds another zone.
bool file_woken(kernel_waiter *waiter, followed &f, kernel_wake wake, int64_t now, int64_t *settle);
