// ktz get | ktz set ZONE (ktz.8).
#include <stdio.h>
#include <string.h>

#include "ktz/commands.h"

namespace {

const char USAGE[] = "Usage:\n"
                     "  %s get        Get current kernel timezone offset.\n"
                     "  %s set [tz]   Set kernel timezone offset, tz can be timezone or country name.\n"
                     "\n"
                     "Example:\n"
                     "  %s set CST-8\n"
                     "  %s set Asia/Taipei\n"
                     "\n";

}  // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && strcmp(argv[1], "set") == 0)
        return cmd_set(argv[2]);
    if (argc == 2 && strcmp(argv[1], "get") == 0)
        return cmd_get();
    // A program started with no arguments at all, not even its name, still gets a usage text that
    // names it: Linux hands such a program an empty argv[0], older kernels none.
    const char *name = argc > 0 && argv[0][0] != '\0' ? argv[0] : "ktz";
    fprintf(stderr, USAGE, name, name, name, name);
    return 1;
}
