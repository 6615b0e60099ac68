// ktzd's followers, shared by the kinds of booted guest (guest.h).
#include "guest.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <limits.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "raw_record.h"

// Finds running ktzd processes, reads their state and ends them, and gathers what they send to
// syslog. Process state is read as text from /proc at the time of each call, so a pid that has
// gone shows as an empty field, 0 or false rather than as an old value. The syslog part is the one
// with state kept between calls: open_syslog binds the socket, and logged drains it into one
// growing buffer, so the socket must be open before a program logs what a check wants to see.
// Ending a follower reaps it with waitpid, which works only for a child of the caller.
void status_field(pid_t pid, const char *name, char *value, size_t size)
{
    proc_field(pid, "status", name, value, size);
}

// The name must start a line and be followed at once by a colon, so "Cap" does not find "CapEff:".
// The value is emptied before the file is opened, so a missing process and a missing field both
// give "". The search covers the first 4095 bytes.
void proc_field(pid_t pid, const char *file, const char *name, char *value, size_t size)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", pid, file);
    char text[4096] = {};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    value[0] = '\0';
    if (fd < 0)
        return;
    slurp(fd, text, sizeof text);
    for (const char *line = text; *line != '\0';) {
        const char *end = std::strchr(line, '\n');
        const size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
        const size_t n = std::strlen(name);
        if (length > n && std::strncmp(line, name, n) == 0 && line[n] == ':') {
            const char *v = line + n + 1;
            while (*v == ' ' || *v == '\t')
                ++v;
            // The precision is what remains of this line after the blanks; without it the copy
            // would run on into the lines that follow.
            std::snprintf(value, size, "%.*s", static_cast<int>(line + length - v), v);
            return;
        }
        line = end != nullptr ? end + 1 : line + length;
    }
}

void check_follower_privileges(pid_t follower, const char *zone, int uid_expected)
{
    char uid[64], eff[32], prm[32], bnd[32], nnp[8], what[160];
    status_field(follower, "Uid", uid, sizeof uid);
    status_field(follower, "CapEff", eff, sizeof eff);
    status_field(follower, "CapPrm", prm, sizeof prm);
    status_field(follower, "CapBnd", bnd, sizeof bnd);
    status_field(follower, "NoNewPrivs", nnp, sizeof nnp);
    std::printf("ktz-boot: %s follower %d: Uid %s, CapEff %s, CapPrm %s, CapBnd %s, NoNewPrivs %s\n", zone, follower,
                uid, eff, prm, bnd, nnp);
    // The kernel prints a capability set as 16 hex digits; CAP_SYS_TIME is number 25, and 1 << 25
    // is 0x2000000. Comparing the whole text also rejects any further capability.
    const char *time_alone = "0000000002000000";
    std::snprintf(what, sizeof what, "%s: the follower holds CAP_SYS_TIME alone and no_new_privs", zone);
    check(std::strcmp(eff, time_alone) == 0 && std::strcmp(prm, time_alone) == 0 && std::strcmp(bnd, time_alone) == 0 &&
              std::strcmp(nnp, "1") == 0,
          what);
    if (uid_expected >= 0) {
        char ids[64];
        // Uid holds four numbers with tabs between them, the last being the filesystem user;
        // proc_field strips leading blanks alone, so the inner tabs must be matched here.
        std::snprintf(ids, sizeof ids, "%d\t%d\t%d\t%d", uid_expected, uid_expected, uid_expected, uid_expected);
        std::snprintf(what, sizeof what, "%s: the follower runs as user %d, real, effective and saved", zone,
                      uid_expected);
        check(std::strcmp(uid, ids) == 0, what);
    }
}

// The count may be larger than `most`, while no more than `most` pids are stored, so a caller must
// not index by the result unchecked.
int ktzd_processes(pid_t *pids, int most)
{
    int n = 0;
    DIR *proc = opendir("/proc");
    while (const dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
        // Names such as "self" or "meminfo" turn into 0 here and are passed over below.
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        char path[64], comm[32] = {};
        std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
        const int fd = pid > 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
        if (fd < 0)
            continue;
        slurp(fd, comm, sizeof comm);
        // By its program too: a script run as /etc/init.d/ktzd bears the name, as OpenRC's does.
        char exe[PATH_MAX] = {};
        std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
        const ssize_t length = std::strcmp(comm, "ktzd\n") == 0 ? readlink(path, exe, sizeof exe - 1) : -1;
        const char *base = length > 0 ? std::strrchr(exe, '/') : nullptr;
        if (base != nullptr && std::strcmp(base, "/ktzd") == 0) {
            if (n < most)
                pids[n] = pid;
            ++n;
        }
    }
    if (proc != nullptr)
        closedir(proc);
    return n;
}

pid_t the_follower()
{
    // Two or more give 0 just as none does, so a caller never gets an arbitrary one of several.
    pid_t pids[4];
    return ktzd_processes(pids, 4) == 1 ? pids[0] : 0;
}

pid_t follower_of_init()
{
    char list[256] = {};
    const int fd = open("/proc/1/task/1/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    slurp(fd, list, sizeof list);
    return static_cast<pid_t>(std::atol(list));
}

// Setting the clock wakes the follower before the call returns, so the follower asleep after a
// step has dealt with it.
bool asleep_soon(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    for (int i = 0; i < 1000; ++i) {
        char stat[512] = {};
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        slurp(fd, stat, sizeof stat);
        // The program's name stands in brackets and may itself hold a bracket or a blank, so the
        // last one is sought: in "412 (ktzd) S 1", end[2] is the S of a sleeping process.
        const char *end = std::strrchr(stat, ')');
        if (end != nullptr && end[1] == ' ' && end[2] == 'S')
            return true;
        sleep_for_ms(1);
    }
    return false;
}

// What it said on standard error since it started, read from `err`, is shown where it did not.
void end_follower(pid_t follower, const char *zone, int err)
{
    const struct timezone was = record();
    int status = -1;
    // The test for a positive pid matters: kill with 0 or -1 would signal a group of processes or
    // nearly all of them.
    const bool ended = follower > 0 && kill(follower, SIGTERM) == 0 && waitpid(follower, &status, 0) == follower;
    const struct timezone left = record();
    char said[4096];
    if (err >= 0)
        slurp(err, said, sizeof said);
    char what[96];
    std::snprintf(what, sizeof what, "%s: SIGTERM ends the follower with 0, the record as written", zone);
    const bool ok = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && same_record(left, was);
    if (!ok)
        std::printf("ktz-boot: %s: follower %d, %s, status %#x, record %d before and %d after; it said [%s]\n", zone,
                    follower, ended ? "waited for" : "not waited for", status, was.tz_minuteswest, left.tz_minuteswest,
                    err >= 0 ? said : "");
    check(ok, what);
}

namespace {

int syslog_socket = -1;
char syslog_text[16384];
// Bytes used in syslog_text, without the final NUL; it never goes down.
size_t syslog_used = 0;

}  // namespace

bool open_syslog()
{
    // Read only when a check asks: room for every line until then, as a socket queues ten at
    // most by default (max_dgram_qlen), and ktzd, which never waits on a full log, drops the rest.
    const bool roomy = write_file("/proc/sys/net/unix/max_dgram_qlen", "1000\n");
    syslog_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int bytes = 1 << 20;
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    // The sizeof takes in the NUL that ends the path.
    std::memcpy(at.sun_path, "/dev/log", sizeof "/dev/log");
    return roomy && syslog_socket >= 0 && setsockopt(syslog_socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 &&
           bind(syslog_socket, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 && chmod("/dev/log", 0666) == 0;
}

// Gives everything logged since open_syslog, not just what is new, so a second call still finds
// the earlier lines.
const char *logged()
{
    char line[1200];
    for (ssize_t n; syslog_socket >= 0 && (n = recv(syslog_socket, line, sizeof line, 0)) > 0;) {
        const size_t room = sizeof syslog_text - 1 - syslog_used;
        // A line is kept whole with its newline or dropped whole. With 16380 bytes used the room
        // is 3: a line of 2 bytes fits, one of 3 does not, and the last byte stays free for the
        // NUL.
        const size_t put = static_cast<size_t>(n) + 1 <= room ? static_cast<size_t>(n) : 0;
        std::memcpy(syslog_text + syslog_used, line, put);
        syslog_used += put;
        if (put > 0)
            syslog_text[syslog_used++] = '\n';
    }
    syslog_text[syslog_used] = '\0';
    return syslog_text;
}
