// ktzd [-f] [-d fd] [-S prog] [-u user] [zone], ktzd -n [zone], ktzd --help, ktzd --version
// (ktzd.8).
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include "ktzd/follow.h"
#include "record.h"
#include "say.h"

namespace {

const char USAGE[] = "usage: %s [-f] [-d fd] [-S prog] [-u user] [zone]\n"
                     "       %s -n [zone]\n";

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

// What the command line asks for.
enum class asked { follow, help, version, misuse };

// Takes option `c`, as getopt_long gives it, into *o: whether it is one, said where it is not.
bool take_option(int c, char *argv[], follow_options *o)
{
    switch (c) {
    case 'f':
        o->foreground = true;
        return true;
    case 'n':
        o->dry_run = true;
        return true;
    case 'S':
        o->hook = optarg;
        return true;
    case 'u':
        o->user = optarg;
        return true;
    case 'd':
        if (read_descriptor(optarg, &o->ready))
            return true;
        say(stderr, "Option -d takes a descriptor of 3 or more, not %s\n", optarg);
        return false;
    default:
        break;
    }
    const char letter = static_cast<char>(optopt);  // 0 for an unknown long option
    if (c == ':')
        say(stderr, "Option -%.*s needs an argument\n", 1, &letter);
    else if (letter != '\0')
        say(stderr, "Unknown option -%.*s\n", 1, &letter);
    else
        say(stderr, "Unknown option %s\n", argv[optind - 1]);
    return false;
}

// The words after the options, from argv[optind]: at most one zone, into *zone (nullptr for
// none); whether they are, said where they are not. No zone's name, path or POSIX TZ string
// starts with '-'. A dry run takes no other option (`others`).
bool read_zone(int argc, char *argv[], bool dry_run, bool others, const char **zone)
{
    *zone = optind < argc ? argv[optind] : nullptr;
    if (optind < argc - 1)
        say(stderr, argv[optind + 1][0] == '-' ? "Options come before the zone: %s\n" : "A second zone: %s\n",
            argv[optind + 1]);
    else if (*zone != nullptr && **zone == '-')
        say(stderr, "No zone starts with '-': %s\n", *zone);
    else if (dry_run && others)
        say(stderr, "Option -n takes a zone alone\n");
    else
        return true;
    return false;
}

// The options, up to the first word that is none or "--" ('+'), then the zone.
asked read_command_line(int argc, char *argv[], follow_options *options, const char **zone)
{
    static const option longs[] = {
        {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
    opterr = 0;  // said here, the same on every C library
    bool others = false;
    for (int c; (c = getopt_long(argc, argv, "+:fhnd:S:u:", longs, nullptr)) != -1;) {
        if (c == 'h' || c == 'V')
            return c == 'h' ? asked::help : asked::version;
        if (!take_option(c, argv, options))
            return asked::misuse;
        others = others || c != 'n';
    }
    return read_zone(argc, argv, options->dry_run, others, zone) ? asked::follow : asked::misuse;
}

}  // namespace

int main(int argc, char *argv[])
{
    follow_options options{false, -1, nullptr, nullptr, false};
    const char *zone = nullptr;
    // Named even with an empty argv[0], as ktz's main.cpp says.
    const char *self = argc > 0 && argv[0][0] != '\0' ? argv[0] : "ktzd";
    switch (read_command_line(argc, argv, &options, &zone)) {
    case asked::follow:
        return cmd_follow(zone, options);
    case asked::help:
        say(stdout, USAGE, self, self);
        return flush_output() ? 0 : 1;
    case asked::version:
        say(stdout, "ktzd %s\n", KTZ_VERSION);
        return flush_output() ? 0 : 1;
    case asked::misuse:
        break;
    }
    say(stderr, USAGE, self, self);
    return 1;
}
