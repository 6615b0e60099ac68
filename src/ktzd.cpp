// ktzd [-f] [-d fd] [-S prog] [-u user] [zone] (ktzd.8).
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include "follow.h"
#include "say.h"

namespace {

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

// The options, up to the first word that is none or "--" ('+'), then at most one zone, into
// *zone (nullptr for none). No zone's name, path or POSIX TZ string starts with '-'.
bool read_command_line(int argc, char *argv[], follow_options *options, const char **zone)
{
    opterr = 0;  // the usage text says it, the same on every C library
    for (int c; (c = getopt(argc, argv, "+fd:S:u:")) != -1;) {
        if (c == 'f')
            options->foreground = true;
        else if (c == 'S')
            options->hook = optarg;
        else if (c == 'u')
            options->user = optarg;
        else if (c != 'd' || !read_descriptor(optarg, &options->ready))
            return false;
    }
    *zone = optind < argc ? argv[optind] : nullptr;
    return optind >= argc - 1 && (*zone == nullptr || **zone != '-');
}

}  // namespace

int main(int argc, char *argv[])
{
    follow_options options{false, -1, nullptr, nullptr};
    const char *zone = nullptr;
    if (read_command_line(argc, argv, &options, &zone))
        return cmd_follow(zone, options);
    // Named even with an empty argv[0], as ktz.cpp says.
    say(stderr, "usage: %s [-f] [-d fd] [-S prog] [-u user] [zone]\n",
        argc > 0 && argv[0][0] != '\0' ? argv[0] : "ktzd");
    return 1;
}
