// ktzd's one command.
#pragma once

/// How ktzd follows a zone.
struct follow_options {
    bool foreground;   ///< in this process, as a supervisor runs it, instead of in the background
    int ready;         ///< the descriptor to tell readiness on with a newline, or -1
    const char *hook;  ///< the program run after each write that changes the record, or nullptr
    const char *user;  ///< the user to become in place of root, or nullptr for 65534
    bool dry_run;      ///< only say what would be written now and when the next change is, writing nothing
};

/// Writes the offset in force now in `zone`, then follows the zone's changes and every step of the
/// clock, in the background or in the foreground, until SIGTERM, SIGINT or SIGHUP: 0 (in the
/// background, for the caller once the follower is ready, or for a zone that never changes; on
/// an ending signal); UNKNOWN_ZONE_STATUS for a zone it cannot find; 1 if the kernel refuses or
/// the output cannot be written. A dry run finds the zone alike and says what it would write now
/// and the next change, touching no privilege and writing nothing: 0, or as above.
int cmd_follow(const char *zone, const follow_options &options);
