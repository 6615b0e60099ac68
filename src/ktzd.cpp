// ktzd: keeps the kernel's timezone record in step with a zone's summer time. main only checks
// the command line.
#include <stdio.h>

#include "follow.h"

namespace {

const char USAGE[] =
    "Usage:\n"
    "  %s [tz]   Keep kernel timezone offset in step with tz's summer time, tz can be timezone or country name.\n"
    "\n"
    "Example:\n"
    "  %s CET-1CEST,M3.5.0,M10.5.0/3\n"
    "  %s Europe/Berlin\n"
    "\n";

}  // namespace

int main(int argc, char *argv[])
{
    // No zone's name or POSIX TZ string starts with '-': such a word asks for options, which
    // ktzd has none of.
    if (argc == 2 && argv[1][0] != '-')
        return cmd_follow(argv[1]);
    const char *name = argc > 0 && argv[0][0] != '\0' ? argv[0] : "ktzd";
    fprintf(stderr, USAGE, name, name, name);
    return 1;
}
