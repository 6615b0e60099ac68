// ktzd: keeps the kernel's timezone record in step with a zone's summer time. main only reads the
// command line.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "follow.h"

namespace {

const char USAGE[] =
    "Usage:\n"
    "  %s [-f] [-d fd] [tz]   Keep kernel timezone offset in step with tz's summer time, tz can be timezone or country name.\n"
    "\n"
    "Options:\n"
    "  -f      Follow in the foreground, as a supervisor runs it, instead of in the background.\n"
    "  -d fd   Write a newline to descriptor fd (3 or more) once the offset in force is written.\n"
    "\n"
    "Example:\n"
    "  %s CET-1CEST,M3.5.0,M10.5.0/3\n"
    "  %s Europe/Berlin\n"
    "  %s -f -d 3 America/New_York\n"
    "\n";

// A descriptor number of 3 or more, in decimal: 0 to 2 are the standard streams.
bool read_descriptor(const char *text, int *fd)
{
    long n = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || n > (INT_MAX - (*c - '0')) / 10)
            return false;
        n = n * 10 + (*c - '0');
    }
    *fd = static_cast<int>(n);
    return *text != '\0' && n >= 3;
}

// The options as getopt reads them, -f and -d FD, clustered or not (-fd3, -f -d 3), up to the
// first word that is not one or "--"; then exactly one zone, whose index goes to *zone. No zone's
// name or POSIX TZ string starts with '-'.
bool read_command_line(int argc, char *argv[], follow_options *options, int *zone)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        if (argv[i][1] == '\0')
            return false;
        for (const char *c = argv[i] + 1; *c != '\0'; ++c) {
            if (*c == 'f') {
                options->foreground = true;
                continue;
            }
            if (*c != 'd')
                return false;
            const char *fd = c[1] != '\0' ? c + 1 : (i + 1 < argc ? argv[++i] : nullptr);
            if (fd == nullptr || !read_descriptor(fd, &options->ready))
                return false;
            break;
        }
    }
    *zone = i;
    return i == argc - 1;
}

}  // namespace

int main(int argc, char *argv[])
{
    follow_options options{false, -1};
    int zone = 0;
    if (read_command_line(argc, argv, &options, &zone))
        return cmd_follow(argv[zone], options);
    // A program started with no arguments at all, not even its name, still gets a usage text that
    // names it.
    const char *name = argc > 0 && argv[0][0] != '\0' ? argv[0] : "ktzd";
    fprintf(stderr, USAGE, name, name, name, name);
    return 1;
}
