// Supervisors, shared by the kinds of booted guest (guest.h).
#include "guest.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "raw_record.h"

pid_t start_program(const char *const *argv)
{
    const pid_t child = fork();
    if (child == 0) {
        if (!filter_time64())
            _exit(126);
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    return child;
}

const char *last_line(const char *path, char *line, size_t size)
{
    line[0] = '\0';
    for (int i = 0; i < 500 && line[0] == '\0'; ++i) {
        if (FILE *f = std::fopen(path, "r")) {
            while (std::fgets(line, static_cast<int>(size), f) != nullptr) {
            }
            std::fclose(f);
        }
        if (line[0] == '\0')
            sleep_for_ms(10);
    }
    line[std::strcspn(line, "\n")] = '\0';
    return line;
}

bool write_file(const char *path, const char *text, mode_t mode)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    const bool ok = fd >= 0 && write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    return fd >= 0 && close(fd) == 0 && ok;
}

ktzd_watch::ktzd_watch()
{
    thread_ = std::thread([this] {
        pin_to_cpu(0, last_cpu());
        while (!stop_.load()) {
            pid_t pids[4];
            const int n = ktzd_processes(pids, 4);
            if (n > most_.load())
                most_ = n;
            sleep_for_ms(20);
        }
    });
}

ktzd_watch::~ktzd_watch()
{
    stop_ = true;
    thread_.join();
}

pid_t await_follower(int minutes)
{
    for (int i = 0; i < 2000; ++i) {
        const pid_t follower = the_follower();
        if (follower > 0 && record().tz_minuteswest == minutes && asleep_soon(follower)) {
            pin_to_cpu(follower, 0);
            return follower;
        }
        sleep_for_ms(10);
    }
    return 0;
}

namespace {

// A supervised ktzd crossing Europe/Berlin's change of 2027-03-28 and followed across steps to
// winter and back to summer: the follower, and what the timing line says.
struct supervised {
    pid_t follower;
    timing change;
    timing steps;
};

// Checks the follower the supervisor started (CAP_SYS_TIME alone, user 65534), steps the clock
// across the change and back once, untimed, then times the change and the steps.
supervised follow_supervised(const char *kind, int uid)
{
    supervised s{await_follower(-60), {}, {}};
    char what[160];
    std::snprintf(what, sizeof what, "%s: one ktzd, asleep, with the offset in force written", kind);
    check(s.follower > 0, what);
    if (s.follower > 0)
        check_follower_privileges(s.follower, kind, uid);
    // Its wake-up and its write run once, untimed, across the change and back: qemu translates
    // code on its first run, which costs an emulated guest milliseconds that no device spends.
    set_clock(BERLIN_SPRING_2027 + 60);
    std::snprintf(what, sizeof what, "%s: warm-up: a step across the change is followed", kind);
    check(record_reads(-120), what);
    set_clock(BERLIN_SPRING_2027 - 2);
    record_reads(-60);
    s.change = time_change(kind, BERLIN_SPRING_2027, -60, -120);
    const timing to_winter = step_to(WINTER_2027, -60, -120);
    s.steps = worse(to_winter, step_to(SUMMER_2027, -120, -60));
    return s;
}

// Writes the record by hand to another value and kills `follower` with SIGKILL: the supervisor
// must start ktzd again, which writes the offset in force, `minutes`. The new follower, or 0.
pid_t check_started_again(pid_t follower, int minutes, const char *kind)
{
    const struct timezone other = {-300, 0};
    const bool written = raw_write_record(&other) == 0;
    const bool killed = follower > 0 && kill(follower, SIGKILL) == 0;
    pid_t again = 0;
    for (int i = 0; i < 1000 && (again == 0 || again == follower || record().tz_minuteswest != minutes); ++i) {
        sleep_for_ms(10);
        again = the_follower();
    }
    char what[160];
    std::snprintf(what, sizeof what, "%s: after kill -9, ktzd is started again, and the record written again", kind);
    check(written && killed && again > 0 && again != follower && record().tz_minuteswest == minutes, what);
    return again != follower ? again : 0;
}

// Runs `command`, the supervisor's own to bring the service down: it must end ktzd, with status 0
// as the service's finish script, which writes what it is given to /run/ktzd-finished, is told
// where `finish` says there is one; no ktzd left, the record as it last wrote it, `minutes`.
// `kind` names the check.
void check_brought_down(const char *const *command, int minutes, const char *kind, bool finish)
{
    const char finished[] = "/run/ktzd-finished";
    char line[64] = "", what[160];
    std::remove(finished);
    const result r = run_argv(command);
    if (finish)
        last_line(finished, line, sizeof line);
    const struct timezone left = record();
    pid_t pids[4];
    std::printf("ktz-boot: %s %s: status %d, said [%s%s], the finish script was given [%s]\n", command[0], command[1],
                r.status, r.out, r.err, line);
    std::snprintf(what, sizeof what, "%s: %s %s ends ktzd%s, the record as it last wrote it", kind, command[0],
                  command[1], finish ? " with status 0" : "");
    check(r.status == 0 && (!finish || std::strncmp(line, "0 ", 2) == 0) && ktzd_processes(pids, 4) == 0 &&
              left.tz_minuteswest == minutes,
          what);
}

}  // namespace

void check_supervised(const char *kind, const ktzd_watch &watch, const char *const *down, int uid, bool finish)
{
    const supervised s = follow_supervised(kind, uid);
    check_started_again(s.follower, -120, kind);
    if (down != nullptr)
        check_brought_down(down, -120, kind, finish);
    char what[160];
    std::snprintf(what, sizeof what, "%s: never more than one ktzd", kind);
    check(watch.most() == 1, what);
    print_timing(s.change, s.steps);
}

void print_timing(const timing &change, const timing &steps)
{
    char change_text[64], steps_text[64];
    std::printf("ktz-boot: timing change %s, steps %s\n", timing_text(change, change_text, sizeof change_text),
                timing_text(steps, steps_text, sizeof steps_text));
}
