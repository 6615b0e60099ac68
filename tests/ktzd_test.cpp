// The built ktzd run as a process on the machine's real kernel: what it writes now, that it
// returns to its caller only once that is written, what the follower it leaves holds and does
// while it waits, and how it ends. The machine's clock is never set here: the changes of summer
// time and the steps of the clock are the boot guests' (tests/boot/).
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "c_library_zone.h"
#include "kernel_record.h"
#include "process.h"

namespace {

// A zone's line in the zone list installed beside the programs: its POSIX TZ string, and its
// offset as the lookup prints it.
struct listed {
    std::string posix_tz;
    std::string offset;
};

listed listed_zone(const std::string &zone)
{
    std::ifstream list(KTZ_ZONES);
    for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        listed l;
        std::string country;
        if (std::getline(fields, country, '\t') && country == zone && std::getline(fields, l.posix_tz, '\t') &&
            std::getline(fields, l.offset, '\t'))
            return l;
    }
    ADD_FAILURE() << zone << " is not in " << KTZ_ZONES;
    return {};
}

std::string posix_tz_of(const std::string &zone)
{
    return listed_zone(zone).posix_tz;
}

// What ktzd prints on finding `zone` in the table, as ktz set does.
std::string set_line(const std::string &zone)
{
    const listed l = listed_zone(zone);
    return "Set " + zone + ", " + l.posix_tz + ", offset = " + l.offset + "\n";
}

const std::string ZONEINFO = "/usr/share/zoneinfo/";

// The POSIX TZ string that ends zone file `path`.
std::string footer_of(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::size_t end = bytes.size() - 1;
    return bytes.substr(bytes.rfind('\n', end - 1) + 1, end - bytes.rfind('\n', end - 1) - 1);
}

// The minutes west that the C library puts in force now for POSIX TZ string `tz`, or for the zone
// file at `tz` where it starts with ':'.
int c_library_minutes_now(const std::string &tz)
{
    const c_library_zone zone(tz.c_str());
    return static_cast<int>(c_library_zone::west(time(nullptr)) / 60);
}

// What ktzd prints on finding zone file `path`: its footer, and the offset in force now.
std::string file_line(const std::string &path)
{
    char hours[32];
    const c_library_zone zone((":" + path).c_str());
    std::snprintf(hours, sizeof hours, "%.2f", c_library_zone::west(time(nullptr)) / 3600.0);
    return "Set " + path + ", " + footer_of(path) + ", offset = " + hours + "\n";
}

// The first instant after now at which the C library's offset for `tz` changes, found hour by
// hour within ten years and then to the second; -1 for none.
long long c_library_next_change(const std::string &tz)
{
    const c_library_zone zone(tz.c_str());
    const time_t now = time(nullptr);
    const int32_t in_force = c_library_zone::west(now);
    for (time_t t = now; t < now + 10 * 366 * 86400L; t += 3600) {
        if (c_library_zone::west(t + 3600) == in_force)
            continue;
        time_t before = t, after = t + 3600;  // the change is in (before, after]
        while (after - before > 1) {
            const time_t mid = before + (after - before) / 2;
            (c_library_zone::west(mid) == in_force ? before : after) = mid;
        }
        return after;
    }
    return -1;
}

// Instant `t` as ktzd's line names it, "2027-03-28 01:00:00 UTC".
std::string utc_text(long long t)
{
    const auto at = static_cast<time_t>(t);
    struct tm tm {};
    gmtime_r(&at, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// The processes other than this one whose standard error is the pipe read at `fd`: the follower
// that ktzd leaves writes there.
std::vector<pid_t> writers_to(int fd)
{
    struct stat pipe_stat {};
    EXPECT_EQ(fstat(fd, &pipe_stat), 0);
    const std::string pipe = "pipe:[" + std::to_string(pipe_stat.st_ino) + "]";
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    while (const dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(entry->d_name);
        char target[64] = {};
        const std::string err = std::string("/proc/") + entry->d_name + "/fd/2";
        if (pid > 0 && pid != getpid() && readlink(err.c_str(), target, sizeof target - 1) > 0 && pipe == target)
            pids.push_back(pid);
    }
    if (proc != nullptr)
        closedir(proc);
    return pids;
}

// A field of /proc/PID/status, as written there.
std::string status_field(pid_t pid, const std::string &name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            std::size_t at = name.size() + 1;
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
                ++at;
            return line.substr(at);
        }
    }
    return "(no " + name + ")";
}

// Where the descriptors of process `pid` from 3 up lead.
std::vector<std::string> open_files(pid_t pid)
{
    std::vector<std::string> files;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    DIR *fds = opendir(dir.c_str());
    if (fds == nullptr)
        return {"(no " + dir + ")"};
    while (const dirent *fd = readdir(fds)) {
        if (fd->d_name[0] == '.' || std::atoi(fd->d_name) < 3)
            continue;
        char target[256] = {};
        if (readlink((dir + fd->d_name).c_str(), target, sizeof target - 1) > 0)
            files.emplace_back(target);
    }
    closedir(fds);
    std::sort(files.begin(), files.end());
    return files;
}

// The state letter of /proc/PID/stat: 'S' for a process asleep until something wakes it.
char state_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(") ");
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

// What the follower holds while it waits: its wake-up and its signals, and for a zone file the
// watch on its directories.
const std::vector<std::string> waiting_files{"anon_inode:[signalfd]", "anon_inode:[timerfd]"};
const std::vector<std::string> watching_files{"anon_inode:[signalfd]", "anon_inode:[timerfd]", "anon_inode:inotify"};

// Options that run the program in a mount namespace of its own, once `setup`, a shell command, has
// changed its mounts.
run_options in_own_mounts(const std::string &setup)
{
    run_options o;
    o.prefix = {"unshare", "--mount", "--propagation", "private", "sh", "-c", setup + " && exec \"$0\" \"$@\""};
    return o;
}

// Options that run the program where /usr/share/zoneinfo is empty, as on a device without tzdata.
run_options without_tzdata()
{
    return in_own_mounts("mount -t tmpfs none /usr/share/zoneinfo");
}

// The follower `pid` holds CAP_SYS_TIME alone and no_new_privs, and, started by root, is nobody,
// in no supplementary group.
void expect_only_sys_time(pid_t pid)
{
    EXPECT_EQ(status_field(pid, "CapEff"), "0000000002000000");
    EXPECT_EQ(status_field(pid, "CapPrm"), "0000000002000000");
    EXPECT_EQ(status_field(pid, "CapBnd"), "0000000002000000");
    EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");
    if (geteuid() == 0) {
        EXPECT_EQ(status_field(pid, "Uid"), "65534\t65534\t65534\t65534");
        EXPECT_EQ(status_field(pid, "Gid"), "65534\t65534\t65534\t65534");
        EXPECT_EQ(status_field(pid, "Groups"), "");
    }
}

// Waits up to five seconds for the follower to hold what it waits on, `files`, and to sleep: its
// caller returns once the offset is written, which may be before the follower has got that far.
void await_waiting(pid_t pid, const std::vector<std::string> &files = waiting_files)
{
    for (int i = 0; i < 5000 && (state_of(pid) != 'S' || open_files(pid) != files); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string link_of(const std::string &path)
{
    char target[256] = {};
    return readlink(path.c_str(), target, sizeof target - 1) > 0 ? target : "(unreadable)";
}

// ktzd started and its caller's end awaited; the follower it left behind, if any, ended with
// SIGKILL should a test leave it running.
class ktzd_run {
public:
    explicit ktzd_run(const std::vector<std::string> &args, const run_options &o = {})
    {
        const started s = start(args, o);
        err_fd_ = s.err_fd;
        notify = s.notify_fd;
        result outcome{-1, 0, {}, {}};
        drain(s.out_fd, -1, outcome);  // the follower's standard output is /dev/null
        wait_for(s.pid, outcome);
        caller = outcome;
        read_available_err();
        const std::vector<pid_t> left = writers_to(err_fd_);
        EXPECT_LE(left.size(), 1u) << "more than one process left behind";
        follower = left.empty() ? 0 : left.front();
    }
    ~ktzd_run()
    {
        if (follower > 0) {
            kill(follower, SIGKILL);
            if (adopted)
                waitpid(follower, nullptr, 0);
        }
        close(err_fd_);
        close(notify);
    }
    ktzd_run(const ktzd_run &) = delete;
    ktzd_run &operator=(const ktzd_run &) = delete;

    /// Ends the follower with `signal`: what it wrote on standard error since, and how it ended
    /// where this process could adopt it (status -2 where not).
    result end_follower(int signal)
    {
        result r{-2, 0, {}, {}};
        EXPECT_EQ(kill(follower, signal), 0);
        drain(-1, err_fd_, r);  // to its end, which comes as the follower ends
        err_fd_ = -1;
        if (adopted)
            wait_for(follower, r);
        follower = 0;
        return r;
    }

    /// Whether this process adopts the followers, and so learns how they end: the kernel makes it
    /// their subreaper, where qemu-user does not refuse it that.
    static bool adopted;
    static int refused;  ///< errno of the refusal, where it was refused

    result caller;     ///< how ktzd's own process ended, and what it wrote
    pid_t follower{};  ///< the process it left to follow the zone, or 0
    int notify = -1;   ///< the pipe on its descriptor 3, where run_options::notify asked for one

private:
    // What the caller wrote on standard error: its line is there when it has ended.
    void read_available_err()
    {
        const int flags = fcntl(err_fd_, F_GETFL);
        fcntl(err_fd_, F_SETFL, flags | O_NONBLOCK);
        char buf[4096];
        for (ssize_t n; (n = read(err_fd_, buf, sizeof buf)) > 0;)
            caller.err.append(buf, static_cast<std::size_t>(n));
        fcntl(err_fd_, F_SETFL, flags);
    }

    int err_fd_ = -1;
};

bool ktzd_run::adopted = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
int ktzd_run::refused = ktzd_run::adopted ? 0 : errno;

// ktzd started in the foreground, as a supervisor starts it, with a pipe on descriptor 3 for
// `-d 3`; ended with SIGKILL should a test leave it running.
class foreground_run {
public:
    explicit foreground_run(const std::vector<std::string> &args, run_options o = {})
    {
        o.notify = true;
        s_ = start(args, o);
    }
    ~foreground_run()
    {
        if (s_.pid > 0) {
            kill(s_.pid, SIGKILL);
            waitpid(s_.pid, nullptr, 0);
        }
        for (const int fd : {s_.out_fd, s_.err_fd, s_.notify_fd})
            close(fd);
    }
    foreground_run(const foreground_run &) = delete;
    foreground_run &operator=(const foreground_run &) = delete;

    /// What came on descriptor 3 within five seconds, up to its end: "\n" once ktzd is ready and
    /// has closed it.
    std::string notified()
    {
        std::string text;
        pollfd p = {s_.notify_fd, POLLIN, 0};
        char buf[64];
        for (ssize_t n = 1; n > 0 && poll(&p, 1, 5000) == 1;) {
            n = read(s_.notify_fd, buf, sizeof buf);
            text.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        return text;
    }

    /// Whether it is still running, not ended or ending.
    bool running() const
    {
        int status = 0;
        return waitpid(s_.pid, &status, WNOHANG) == 0;
    }

    /// Ends it with `signal`: how it ended and what it wrote.
    result end(int signal)
    {
        result r{-1, 0, {}, {}};
        EXPECT_EQ(kill(s_.pid, signal), 0);
        drain(s_.out_fd, s_.err_fd, r);
        wait_for(s_.pid, r);
        s_.out_fd = s_.err_fd = -1;
        s_.pid = 0;
        return r;
    }

    pid_t pid() const { return s_.pid; }

private:
    started s_{};
};

using Ktzd = ::testing::Test;

// qemu-user refuses its guests the subreaper, this test among them in a cross build; nothing else may.
// A native build whose test program is refused it runs under qemu-user all the same, by binfmt,
// as an arm64 root on another machine does: outside CI that skips, saying so.
TEST_F(Ktzd, AdoptsTheFollowersUnlessEmulated)
{
    if (!ktzd_run::adopted && emulator().empty()) {
        if (in_ci())
            FAIL() << "PR_SET_CHILD_SUBREAPER refused: " << std::strerror(ktzd_run::refused);
        GTEST_SKIP() << "PR_SET_CHILD_SUBREAPER refused (" << std::strerror(ktzd_run::refused)
                     << "): an emulator runs this program, qemu-user by binfmt, which refuses it";
    }
    EXPECT_TRUE(ktzd_run::adopted || !emulator().empty()) << std::strerror(ktzd_run::refused);
}

// For a northern and a southern zone: the offset in force now, as the C library reads the zone's
// string, is in the record when ktzd returns; the follower holds CAP_SYS_TIME alone and
// no_new_privs and nothing of its caller's, sleeps without waking, and SIGTERM ends it with 0,
// the record as written.
TEST_F(Ktzd, WritesTheOffsetInForceBeforeItReturnsAndThenWaits)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    // A file of the caller's that ktzd inherits, as a shell's would be.
    const int inherited = open(KTZ_ZONES, O_RDONLY);
    ASSERT_GE(inherited, 0);
    for (const char *zone : {"Europe/Berlin", "Australia/Sydney"}) {
        SCOPED_TRACE(zone);
        write_record({77, 1});
        const std::string file = ":" + ZONEINFO + zone;
        const int before = c_library_minutes_now(file);
        ktzd_run k({zone});
        const struct timezone written = read_record();
        const int after = c_library_minutes_now(file);
        EXPECT_EQ(k.caller.status, 0) << k.caller.err;
        EXPECT_EQ(k.caller.out, file_line(ZONEINFO + zone));
        EXPECT_TRUE(written.tz_minuteswest == before || written.tz_minuteswest == after)
            << "wrote " << written.tz_minuteswest << ", the C library's offset is " << before;
        EXPECT_EQ(written.tz_dsttime, 1);
        const std::string said =
            "tz_minuteswest set to " + std::to_string(written.tz_minuteswest) + ", next change at ";
        EXPECT_EQ(k.caller.err.compare(0, said.size(), said), 0) << k.caller.err;
        ASSERT_GT(k.follower, 0) << "no follower left behind";

        expect_only_sys_time(k.follower);
        await_waiting(k.follower, watching_files);
        EXPECT_EQ(open_files(k.follower), watching_files);
        EXPECT_EQ(link_of("/proc/" + std::to_string(k.follower) + "/fd/1"), "/dev/null");
        EXPECT_EQ(link_of("/proc/" + std::to_string(k.follower) + "/cwd"), "/");
        const std::string switches = status_field(k.follower, "voluntary_ctxt_switches");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(status_field(k.follower, "voluntary_ctxt_switches"), switches) << "it woke while waiting";

        const result ended = k.end_follower(SIGTERM);
        EXPECT_EQ(ended.status, ktzd_run::adopted ? 0 : -2);
        EXPECT_EQ(ended.err, "");
        EXPECT_EQ(read_record(), written);
    }
    close(inherited);
}

TEST_F(Ktzd, EndsWithZeroOnSigintAndSighup)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    for (const int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        ktzd_run k({"Europe/Berlin"});
        ASSERT_GT(k.follower, 0);
        const result ended = k.end_follower(signal);
        EXPECT_EQ(ended.status, ktzd_run::adopted ? 0 : -2);
        EXPECT_EQ(ended.signal, 0);
        EXPECT_EQ(ended.err, "");
    }
}

// Written once, then nothing to follow: ktzd ends with 0 and leaves nothing behind.
TEST_F(Ktzd, AZoneWithoutSummerTimeIsWrittenOnceAndEnds)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    write_record({0, 0});
    ktzd_run k({"Asia/Taipei"}, without_tzdata());
    EXPECT_EQ(k.caller.status, 0);
    EXPECT_EQ(k.caller.out, "Set Asia/Taipei, CST-8, offset = -8.00\n");
    EXPECT_EQ(k.caller.err,
              "tz_minuteswest set to " + std::to_string(c_library_minutes_now("CST-8")) + ", no change to follow\n");
    const struct timezone taipei = {-480, 0};
    EXPECT_EQ(read_record(), taipei);
    EXPECT_EQ(k.follower, 0);
}

TEST_F(Ktzd, RefusesAZoneNotInTheTableAndLeavesTheRecord)
{
    const record_guard guard;
    ktzd_run k({"Europe/berlin"});
    EXPECT_EQ(k.caller.status, 255);
    EXPECT_EQ(k.caller.out, "");
    EXPECT_EQ(k.caller.err, "Unknown timezone or country name: Europe/berlin\n");
    EXPECT_EQ(k.follower, 0);
    EXPECT_EQ(read_record(), guard.saved());
}

TEST_F(Ktzd, WithoutTheRightToSetTheTimeFailsAndLeavesTheRecord)
{
    const record_guard guard;
    run_options o;
    // Dropped for root even where the right seems missing, so that a wrong answer cannot let
    // ktzd change the record here.
    if (geteuid() == 0 || has_cap_sys_time())
        o.prefix = {"setpriv", "--bounding-set=-sys_time", "--inh-caps=-sys_time", "--"};
    ktzd_run k({"Europe/Berlin"}, o);
    EXPECT_EQ(k.caller.status, 1);
    EXPECT_EQ(k.caller.out, file_line(ZONEINFO + "Europe/Berlin"));
    EXPECT_EQ(k.caller.err, "Failed to set kernel timezone: Operation not permitted\n");
    EXPECT_EQ(k.follower, 0);
    EXPECT_EQ(read_record(), guard.saved());
}

TEST_F(Ktzd, GivesTheUsageForEveryOtherCommandLine)
{
    const record_guard guard;
    const std::string usage = std::string("usage: ") + TEST_PROGRAM + " [-f] [-d fd] [-S prog] [-u user] [zone]\n" +
                              "       " + TEST_PROGRAM + " -n [zone]\n";
    struct line {
        std::vector<std::string> args;
        std::string why;  // the line before the usage; for none, the usage goes to standard output
    };
    const line lines[] = {
        {{"-h"}, ""},
        {{"--help"}, ""},
        {{"-f", "--help", "Europe/Berlin"}, ""},
        {{"Europe/Berlin", "Asia/Taipei"}, "A second zone: Asia/Taipei\n"},
        {{"Europe/Berlin", "-f"}, "Options come before the zone: -f\n"},
        {{"-"}, "No zone starts with '-': -\n"},
        {{"-f", "--", "-f"}, "No zone starts with '-': -f\n"},
        {{"-x", "Europe/Berlin"}, "Unknown option -x\n"},
        {{"-fx"}, "Unknown option -x\n"},
        {{"--frobnicate"}, "Unknown option --frobnicate\n"},
        {{"-d"}, "Option -d needs an argument\n"},
        {{"-f", "-S"}, "Option -S needs an argument\n"},
        {{"-d", "Europe/Berlin"}, "Option -d takes a descriptor of 3 or more, not Europe/Berlin\n"},
        {{"-d", "2", "Europe/Berlin"}, "Option -d takes a descriptor of 3 or more, not 2\n"},
        {{"-d", "3x", "Europe/Berlin"}, "Option -d takes a descriptor of 3 or more, not 3x\n"},
        {{"-d", "99999999999", "Europe/Berlin"}, "Option -d takes a descriptor of 3 or more, not 99999999999\n"},
        {{"-d", "-3", "Europe/Berlin"}, "Option -d takes a descriptor of 3 or more, not -3\n"},
        {{"-fdq", "Europe/Berlin"}, "Option -d takes a descriptor of 3 or more, not q\n"},
        {{"-n", "-f", "Europe/Berlin"}, "Option -n takes a zone alone\n"},
        {{"-S", "/bin/true", "-n"}, "Option -n takes a zone alone\n"},
    };
    for (const line &l : lines) {
        SCOPED_TRACE(testing::PrintToString(l.args));
        ktzd_run k(l.args);
        EXPECT_EQ(k.caller.status, l.why.empty() ? 0 : 1);
        EXPECT_EQ(k.caller.out, l.why.empty() ? usage : "");
        EXPECT_EQ(k.caller.err, l.why.empty() ? "" : l.why + usage);
        EXPECT_EQ(k.follower, 0);
    }
    ktzd_run version({"--version"});
    EXPECT_EQ(version.caller.status, 0);
    EXPECT_EQ(version.caller.out, "ktzd " KTZ_VERSION "\n");
    EXPECT_EQ(version.caller.err, "");
    EXPECT_EQ(read_record(), guard.saved());
}

// A dry run needs no privilege and writes nothing: the zone found as ktzd finds it, the offset it
// would write now and the next change, in the lines it says them with; an unknown zone is 255.
TEST_F(Ktzd, ADryRunNeedsNoPrivilegeAndWritesNothing)
{
    const record_guard guard;
    run_options o;
    if (geteuid() == 0 || has_cap_sys_time())
        o.prefix = {"setpriv", "--bounding-set=-sys_time", "--inh-caps=-sys_time", "--"};
    const std::string berlin = ZONEINFO + "Europe/Berlin";
    const std::string tz = ":" + berlin;
    ktzd_run k({"-n", "Europe/Berlin"}, o);
    EXPECT_EQ(k.caller.status, 0);
    EXPECT_EQ(k.caller.out, file_line(berlin));
    EXPECT_EQ(k.caller.err, "tz_minuteswest set to " + std::to_string(c_library_minutes_now(tz)) + ", next change at " +
                                utc_text(c_library_next_change(tz)) + "\n");
    EXPECT_EQ(k.follower, 0);
    ktzd_run unknown({"-n", "Nowhere/Zone"}, o);
    EXPECT_EQ(unknown.caller.status, 255);
    EXPECT_EQ(unknown.caller.err, "Unknown timezone or country name: Nowhere/Zone\n");
    EXPECT_EQ(read_record(), guard.saved());
}

// In the foreground, the process the supervisor started is the follower: the same process long
// after it has written the offset in force, holding what it needs and no more; a zone without
// summer time too, so that a supervisor never starts it again. SIGTERM ends it with 0.
TEST_F(Ktzd, InTheForegroundTheProcessStartedFollows)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    for (const char *zone : {"Europe/Berlin", "Asia/Taipei"}) {
        SCOPED_TRACE(zone);
        write_record({77, 1});
        foreground_run k({"-f", zone});
        await_waiting(k.pid(), watching_files);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_TRUE(k.running());
        const struct timezone written = read_record();
        const int expected = c_library_minutes_now(":" + ZONEINFO + zone);
        EXPECT_EQ(written.tz_minuteswest, expected);
        expect_only_sys_time(k.pid());
        EXPECT_EQ(open_files(k.pid()), watching_files) << "nothing of its caller's, descriptor 3 included";
        const result ended = k.end(SIGTERM);
        EXPECT_EQ(ended.status, 0);
        EXPECT_EQ(ended.out, file_line(ZONEINFO + zone));
        EXPECT_EQ(ended.err.compare(0, 22, "tz_minuteswest set to "), 0) << ended.err;
        EXPECT_EQ(read_record(), written);
    }
}

// The newline on descriptor 3 comes once the record is right, then the descriptor is closed; in
// the background, by the time the caller returns.
TEST_F(Ktzd, TellsReadinessOnceTheRecordIsRight)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    const int expected = c_library_minutes_now(posix_tz_of("Europe/Berlin"));
    write_record({77, 1});
    {
        foreground_run k({"-f", "-d", "3", "Europe/Berlin"});
        EXPECT_EQ(k.notified(), "\n");
        EXPECT_EQ(read_record().tz_minuteswest, expected) << "the record when the newline came";
        EXPECT_TRUE(k.running());
    }
    write_record({77, 1});
    run_options o;
    o.notify = true;
    ktzd_run k({"-d3", "Europe/Berlin"}, o);
    EXPECT_EQ(k.caller.status, 0);
    pollfd p = {k.notify, POLLIN, 0};
    char said[4] = {};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "no newline by the time the caller returned";
    EXPECT_EQ(read(k.notify, said, sizeof said), 1);
    EXPECT_STREQ(said, "\n");
    EXPECT_EQ(read_record().tz_minuteswest, expected);
}

// Whatever can fail does so before readiness: a descriptor for it that is not open, or a /dev
// without null (as at a boot whose init has not mounted it yet) fail the start, the record as
// it was found, nothing left behind.
TEST_F(Ktzd, FailsBeforeItIsReady)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    write_record({77, 1});
    ktzd_run bad_descriptor({"-d", "9", "Europe/Berlin"});
    EXPECT_EQ(bad_descriptor.caller.status, 1);
    EXPECT_EQ(bad_descriptor.caller.err, "Failed to notify readiness: Bad file descriptor\n");
    EXPECT_EQ(bad_descriptor.follower, 0);

    ktzd_run no_null({"Europe/Berlin"}, in_own_mounts("mount -t tmpfs none /dev"));
    EXPECT_EQ(no_null.caller.status, 1);
    EXPECT_EQ(no_null.caller.out, file_line(ZONEINFO + "Europe/Berlin"));
    EXPECT_EQ(no_null.caller.err, "Failed to start following: No such file or directory\n");
    EXPECT_EQ(no_null.follower, 0);
    const struct timezone found = {77, 1};
    EXPECT_EQ(read_record(), found);
}

// Where no zone file has the name, ktzd takes a country name of the table as tzdata spells it,
// and any POSIX TZ string, which ktz does not; nothing else, not even a bare name, which POSIX's
// grammar and ktz refuse and glibc reads as a zone file's name.
TEST_F(Ktzd, WithoutTzdataTakesTzdataNamesAndAnyPosixString)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    const int new_york = c_library_minutes_now("EST5EDT,M3.2.0,M11.1.0");
    for (const char *zone : {"America/New_York", "America/New York"}) {
        SCOPED_TRACE(zone);
        write_record({77, 1});
        foreground_run k({"-f", "-d", "3", zone}, without_tzdata());
        EXPECT_EQ(k.notified(), "\n");
        EXPECT_EQ(read_record().tz_minuteswest, new_york);
        EXPECT_EQ(k.end(SIGTERM).out, set_line("America/New York"));
    }

    write_record({77, 1});
    {
        foreground_run k({"-f", "-d", "3", "ABC-3:17"}, without_tzdata());
        EXPECT_EQ(k.notified(), "\n");
        EXPECT_EQ(read_record().tz_minuteswest, -197);
        const result ended = k.end(SIGTERM);
        EXPECT_EQ(ended.out, "Set ABC-3:17, ABC-3:17, offset = -3.28\n");
        EXPECT_EQ(ended.err, "tz_minuteswest set to -197, no change to follow\n");
    }
    write_record({77, 1});
    run_options ktz;
    ktz.program = KTZ_PATH;
    const result set = run({"set", "ABC-3:17"}, ktz);
    EXPECT_EQ(set.status, 255);
    EXPECT_EQ(set.err, "Unknown timezone or country name: ABC-3:17\n");

    for (const char *zone :
         {"Nowhere/Zone", "CET-1CEST,M13.5.0,M10.5.0/3", "America/New_york", "CET", "EST", "Japan", "Berlin"}) {
        ktzd_run k({zone}, without_tzdata());
        EXPECT_EQ(k.caller.status, 255) << zone;
        EXPECT_EQ(k.caller.out, "");
        EXPECT_EQ(k.caller.err, std::string("Unknown timezone or country name: ") + zone + "\n");
    }
    const struct timezone found = {77, 1};
    EXPECT_EQ(read_record(), found);
}

// Without a zone file, a row whose rules tzdata has changed follows tzdata's, and says so: Brazil
// has kept no summer time since 2019. ktz set writes the row as it always has. A zone the table
// lacks, renamed in tzdata since, is found with tzdata and without.
TEST_F(Ktzd, WithoutTzdataFollowsTzdatasRulesForAStaleRow)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    write_record({77, 1});
    {
        foreground_run k({"-f", "-d", "3", "America/Sao Paulo"}, without_tzdata());
        EXPECT_EQ(k.notified(), "\n");
        EXPECT_EQ(read_record().tz_minuteswest, 180);
        const result ended = k.end(SIGTERM);
        EXPECT_EQ(ended.out, "Set America/Sao Paulo, <-03>3, offset = 3.00\n");
        EXPECT_EQ(ended.err, "Following tzdata's rules for America/Sao Paulo, which are no longer the table's: <-03>3\n"
                             "tz_minuteswest set to 180, no change to follow\n");
    }
    run_options ktz;
    ktz.program = KTZ_PATH;
    const result set = run({"set", "America/Sao Paulo"}, ktz);
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out, set_line("America/Sao Paulo") + "tz_minuteswest set to 180\n");

    const int kyiv = c_library_minutes_now(":" + ZONEINFO + "Europe/Kyiv");
    for (const bool tzdata : {true, false}) {
        SCOPED_TRACE(tzdata ? "with tzdata" : "without tzdata");
        write_record({77, 1});
        foreground_run k({"-f", "-d", "3", "Europe/Kyiv"}, tzdata ? run_options{} : without_tzdata());
        EXPECT_EQ(k.notified(), "\n");
        EXPECT_EQ(read_record().tz_minuteswest, kyiv);
        EXPECT_EQ(k.end(SIGTERM).out, tzdata ? file_line(ZONEINFO + "Europe/Kyiv")
                                             : "Set Europe/Kyiv, EET-2EEST,M3.5.0/3,M10.5.0/4, offset = -2.00\n");
    }
}

// This machine's zone files, by name, by a link of tzdata's and by path: the offset in force and
// the next change as the C library reads each file, whatever the table's row says (Mexico dropped
// summer time in 2022; Morocco's file lists its changes of Ramadan one by one).
TEST_F(Ktzd, FollowsTheZoneFilesHere)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    const std::string casablanca = ZONEINFO + "Africa/Casablanca";
    for (const std::string &zone : std::vector<std::string>{"America/Mexico_City", "Etc/UTC", "US/Eastern",
                                                            "Asia/Calcutta", "EST5EDT", casablanca, "Europe/Berlin"}) {
        SCOPED_TRACE(zone);
        const std::string path = zone[0] == '/' ? zone : ZONEINFO + zone;
        write_record({77, 1});
        foreground_run k({"-f", "-d", "3", zone});
        EXPECT_EQ(k.notified(), "\n");
        const int minutes = c_library_minutes_now(":" + path);
        EXPECT_EQ(read_record().tz_minuteswest, minutes);
        const long long next = c_library_next_change(":" + path);
        const result ended = k.end(SIGTERM);
        EXPECT_EQ(ended.out, file_line(path));
        EXPECT_EQ(ended.err, "tz_minuteswest set to " + std::to_string(minutes) +
                                 (next < 0 ? ", no change to follow\n" : ", next change at " + utc_text(next) + "\n"));
    }
}

// No zone file, and no zone: a name that climbs out of the zoneinfo directory, a file that is no
// zone file by name or path, a path that names nothing.
TEST_F(Ktzd, RefusesWhatIsNoZoneFile)
{
    const record_guard guard;
    struct refusal {
        const char *zone;
        const char *err;
    };
    const refusal refusals[] = {
        {"../../etc/passwd", "Unknown timezone or country name: ../../etc/passwd\n"},
        {"/etc/passwd", "Unknown timezone or country name: /etc/passwd\n"},
        {"zone.tab", "Unknown timezone or country name: zone.tab\n"},
        {"/nowhere/zone", "Failed to read zone file /nowhere/zone: No such file or directory\n"},
    };
    for (const refusal &r : refusals) {
        ktzd_run k({"-f", r.zone});
        EXPECT_EQ(k.caller.status, 255) << r.zone;
        EXPECT_EQ(k.caller.out, "");
        EXPECT_EQ(k.caller.err, r.err);
    }
    EXPECT_EQ(read_record(), guard.saved());
}

// With no zone, the system's: /etc/localtime, here a link in a mount namespace's own /etc.
TEST_F(Ktzd, WithoutAZoneFollowsTheSystemsZoneFile)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    write_record({77, 1});
    foreground_run k({"-f", "-d", "3"},
                     in_own_mounts("mount -t tmpfs none /etc && ln -s /usr/share/zoneinfo/Asia/Tokyo /etc/localtime"));
    EXPECT_EQ(k.notified(), "\n");
    EXPECT_EQ(read_record().tz_minuteswest, -540);
    const result ended = k.end(SIGTERM);
    EXPECT_EQ(ended.out, "Set /etc/localtime, JST-9, offset = -9.00\n");
}

// A directory of this test's own, removed with what it holds.
class scratch_dir {
public:
    scratch_dir()
    {
        char name[] = "/tmp/ktzd-test-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path = name;
    }
    ~scratch_dir() { EXPECT_EQ(std::system(("rm -rf " + path).c_str()), 0); }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    std::string path;
};

// Waits up to five seconds for the record to hold `minutes`: how long it took, in ms, or -1.
long long await_record(int minutes)
{
    const auto from = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000 && read_record().tz_minuteswest != minutes; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    return read_record().tz_minuteswest == minutes ? static_cast<long long>(ms.count()) : -1;
}

// The zone file followed as a setup screen and a tzdata upgrade replace it, by rename: the link
// (timedated, dpkg-reconfigure), then the file it leads to (dpkg); then the link removed, which
// keeps the zone followed before and says so once. No restart: the same follower throughout.
TEST_F(Ktzd, FollowsTheZoneFileAsItIsReplaced)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    const scratch_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);  // for the follower, which is no longer root
    const std::string link = dir.path + "/localtime";
    const std::string zones = dir.path + "/zoneinfo";
    ASSERT_EQ(mkdir(zones.c_str(), 0755), 0);
    ASSERT_EQ(symlink((ZONEINFO + "Asia/Tokyo").c_str(), link.c_str()), 0);
    write_record({77, 1});
    foreground_run k({"-f", "-d", "3", link});
    EXPECT_EQ(k.notified(), "\n");
    EXPECT_EQ(read_record().tz_minuteswest, -540);

    ASSERT_EQ(symlink("zoneinfo/Here", (dir.path + "/new").c_str()), 0);
    const std::string here = zones + "/Here";
    ASSERT_EQ(std::system(("cp " + ZONEINFO + "Asia/Kolkata " + here).c_str()), 0);
    ASSERT_EQ(rename((dir.path + "/new").c_str(), link.c_str()), 0);
    EXPECT_GE(await_record(-330), 0) << "the link replaced";
    ASSERT_EQ(
        std::system(("cp " + ZONEINFO + "America/Sao_Paulo " + here + ".new && mv " + here + ".new " + here).c_str()),
        0);
    EXPECT_GE(await_record(180), 0) << "the file it leads to replaced";
    ASSERT_EQ(unlink(link.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(read_record().tz_minuteswest, 180) << "the zone read before, still";
    EXPECT_TRUE(k.running());
    const result ended = k.end(SIGTERM);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.err, "tz_minuteswest set to -540, no change to follow\n"
                         "Set " +
                             link +
                             ", IST-5:30, offset = -5.50\n"
                             "tz_minuteswest set to -330, no change to follow\n"
                             "Set " +
                             link +
                             ", <-03>3, offset = 3.00\n"
                             "tz_minuteswest set to 180, no change to follow\n"
                             "Failed to read zone file " +
                             link +
                             ": No such file or directory; following the zone read "
                             "before\n");
}

// Whatever changes where the way to the zone file leads is followed, with no restart: the file
// at the end of a chain of links, a link to the zoneinfo directory swapped by rename, the
// directory replaced by another moved into its place (A/B firmware layouts do both).
TEST_F(Ktzd, FollowsEveryChangeOnTheWayToTheZoneFile)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    const scratch_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);  // for the follower, which is no longer root
    const std::string setup = "cd " + dir.path + " && mkdir a b && cp " + ZONEINFO + "Asia/Kolkata a/Zone && cp " +
                              ZONEINFO + "America/Sao_Paulo b/Zone && ln -s a zoneinfo && ln -s zoneinfo/Zone l3 && " +
                              "ln -s l3 l2 && ln -s l2 l1 && ln -s l1 localtime";
    ASSERT_EQ(std::system(setup.c_str()), 0);
    foreground_run k({"-f", "-d", "3", dir.path + "/localtime"});
    EXPECT_EQ(k.notified(), "\n");
    EXPECT_EQ(read_record().tz_minuteswest, -330);
    struct change {
        const char *what;
        std::string command;
        int minutes;
    };
    const change changes[] = {
        {"the file four links and a directory's link away",
         "cp " + ZONEINFO + "Asia/Tokyo a/Zone.new && mv a/Zone.new a/Zone", -540},
        {"the zoneinfo link swapped", "ln -s b zoneinfo.new && mv -T zoneinfo.new zoneinfo", 180},
        {"the directory it leads to replaced",
         "mkdir c && cp " + ZONEINFO + "Asia/Dubai c/Zone && mv b b.old && mv c b", -240},
    };
    for (const change &c : changes) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(("cd " + dir.path + " && " + c.command).c_str()), 0);
        EXPECT_GE(await_record(c.minutes), 0);
    }
    EXPECT_TRUE(k.running());
    EXPECT_EQ(k.end(SIGTERM).status, 0);
}

// In the background, once its caller has returned, the follower says what it does to syslog, in
// the daemon facility, not on the standard error it was started with: here a /dev/log of its own
// mount namespace, a socket this test reads. What it says while its caller waits stays there.
TEST_F(Ktzd, InTheBackgroundOnceReadyItSaysToSyslog)
{
    REQUIRE_CAP_SYS_TIME();
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: no mount namespace of its own for a /dev/log";
    const record_guard guard;
    const scratch_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);  // for the follower, which is no longer root
    const std::string zone = dir.path + "/zone";
    ASSERT_EQ(std::system(("cp " + ZONEINFO + "Asia/Kolkata " + zone).c_str()), 0);
    const int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s/log", dir.path.c_str());
    ASSERT_EQ(bind(log, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(chmod(at.sun_path, 0666), 0);
    ktzd_run k({zone}, in_own_mounts("mount -t tmpfs none /dev && mknod -m 666 /dev/null c 1 3 && touch /dev/log && "
                                     "mount --bind " +
                                     std::string(at.sun_path) + " /dev/log"));
    EXPECT_EQ(k.caller.status, 0);
    EXPECT_EQ(k.caller.err, "tz_minuteswest set to -330, no change to follow\n");
    ASSERT_GT(k.follower, 0);
    ASSERT_EQ(std::system(("cp " + ZONEINFO + "Asia/Tokyo " + zone + ".new && mv " + zone + ".new " + zone).c_str()),
              0);
    std::string said;
    for (int lines = 0; lines < 2;) {
        pollfd p = {log, POLLIN, 0};
        char line[512];
        const ssize_t n = poll(&p, 1, 5000) == 1 ? recv(log, line, sizeof line, 0) : -1;
        if (n <= 0)
            break;
        said.append(line, static_cast<size_t>(n)).append("\n");
        ++lines;
    }
    const std::string tag = "<30>ktzd[" + std::to_string(k.follower) + "]: ";
    EXPECT_EQ(said, tag + "Set " + zone + ", JST-9, offset = -9.00\n" + tag +
                        "tz_minuteswest set to -540, no change to follow\n");
    EXPECT_EQ(k.end_follower(SIGTERM).err, "") << "nothing more on the standard error it was started with";
    close(log);
}

// A run of PROG still under way as ktzd ends is ended with it, said, and leaves nothing behind:
// not reparented to init to run on.
TEST_F(Ktzd, EndsItsProgramAsItEnds)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    const scratch_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);  // for PROG, which runs as ktzd's user
    const std::string prog = dir.path + "/prog";
    {
        std::ofstream script(prog);
        script << "#!/bin/sh\necho $$ >" << dir.path << "/pid.part && mv " << dir.path << "/pid.part " << dir.path
               << "/pid\nexec sleep 100 >/dev/null 2>&1\n";
    }
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    foreground_run k({"-f", "-d", "3", "-S", prog, "Europe/Berlin"});
    EXPECT_EQ(k.notified(), "\n");
    pid_t run = 0;
    for (int i = 0; i < 5000 && run == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::ifstream in(dir.path + "/pid");
        in >> run;
    }
    ASSERT_GT(run, 0) << "PROG never started";
    const result ended = k.end(SIGTERM);
    EXPECT_EQ(ended.status, 0);
    EXPECT_NE(ended.err.find(prog + " still ran as ktzd ended: killed\n"), std::string::npos) << ended.err;
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
        gone = kill(run, 0) != 0 || state_of(run) == 'Z';
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(gone) << "PROG still runs after ktzd ended";
    if (ktzd_run::adopted)
        waitpid(run, nullptr, 0);  // adopted as ktzd ended
    else if (!gone)
        kill(run, SIGKILL);
}

// -S PROG: run at start, after the record is right, with the event, the minutes and the zone; as
// ktzd's own user, without a capability, its standard input /dev/null, its output on ktzd's
// standard error, in a process group of its own.
TEST_F(Ktzd, RunsItsProgramAsItsOwnUserWithNothingElse)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    const scratch_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);  // for PROG, which runs as ktzd's user
    const std::string prog = dir.path + "/prog";
    {
        std::ofstream script(prog);
        script << "#!/bin/sh\n"
                  "echo \"said by $1\"\n"
                  "{ echo \"$1 $KTZ_MINUTES $KTZ_OLD_MINUTES $KTZ_ZONE\"\n"
                  "  grep -E '^(Uid|CapInh|CapPrm|CapEff|CapAmb):' /proc/$$/status | tr -s '\\t' ' '\n"
                  "  echo \"group $(($(cut -d' ' -f5 /proc/$$/stat) == $$)) stdin $(readlink /proc/$$/fd/0)\"\n"
                  "} >"
               << dir.path << "/runs.part && mv " << dir.path << "/runs.part " << dir.path << "/runs\n";
    }
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    write_record({77, 1});
    foreground_run k({"-f", "-d", "3", "-S", prog, "Europe/Berlin"});
    EXPECT_EQ(k.notified(), "\n");
    const int minutes = read_record().tz_minuteswest;
    std::string runs;
    for (int i = 0; i < 5000 && runs.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::ifstream in(dir.path + "/runs");
        runs.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string uid = geteuid() == 0 ? "65534" : std::to_string(geteuid());
    EXPECT_EQ(runs, "start " + std::to_string(minutes) + " 77 " + ZONEINFO +
                        "Europe/Berlin\n"
                        "Uid: " +
                        uid + " " + uid + " " + uid + " " + uid +
                        "\n"
                        "CapInh: 0000000000000000\nCapPrm: 0000000000000000\nCapEff: 0000000000000000\n"
                        "CapAmb: 0000000000000000\n"
                        "group 1 stdin /dev/null\n");
    const result ended = k.end(SIGTERM);
    EXPECT_EQ(ended.status, 0);
    EXPECT_NE(ended.err.find("said by start\n"), std::string::npos) << ended.err;

    // -u USER, for root: the follower and PROG are USER, Debian's daemon here.
    if (geteuid() != 0)
        return;
    ASSERT_EQ(std::remove((dir.path + "/runs").c_str()), 0);
    foreground_run daemon({"-f", "-d", "3", "-S", prog, "-u", "daemon", "Europe/Berlin"});
    EXPECT_EQ(daemon.notified(), "\n");
    EXPECT_EQ(status_field(daemon.pid(), "Uid"), "1\t1\t1\t1");
    EXPECT_EQ(status_field(daemon.pid(), "Gid"), "1\t1\t1\t1");
    runs.clear();
    for (int i = 0; i < 5000 && runs.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::ifstream in(dir.path + "/runs");
        runs.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(runs.find("Uid: 1 1 1 1\n"), std::string::npos) << runs;
    EXPECT_EQ(daemon.end(SIGTERM).status, 0);
}

// A readiness newline that cannot be written, its reader gone, is said, fails with 1 and leaves no
// follower, in the background and in the foreground alike: no death by SIGPIPE. The record then
// holds the offset in force, written before readiness as readiness promises.
TEST_F(Ktzd, AReadinessThatCannotBeToldIsSaidAndLeavesNoFollower)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    run_options o;
    o.notify = true;
    o.notify_gone = true;
    for (const bool foreground : {false, true}) {
        SCOPED_TRACE(foreground ? "-f" : "in the background");
        write_record({77, 1});
        ktzd_run k(foreground ? std::vector<std::string>{"-f", "-d", "3", "Europe/Berlin"}
                              : std::vector<std::string>{"-d", "3", "Europe/Berlin"},
                   o);
        EXPECT_EQ(k.caller.status, 1);
        EXPECT_EQ(k.caller.signal, 0);
        EXPECT_NE(k.caller.err.find("Failed to notify readiness: Broken pipe\n"), std::string::npos) << k.caller.err;
        EXPECT_EQ(k.follower, 0) << "a follower left behind";
        EXPECT_EQ(read_record().tz_minuteswest, c_library_minutes_now(":" + ZONEINFO + "Europe/Berlin"));
    }
}

// Started with standard input closed, the follower's standard streams are /dev/null and what its
// caller gave, never a descriptor of its own.
TEST_F(Ktzd, AStandardStreamClosedAtStartIsNoneOfItsOwnDescriptors)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    run_options o;
    o.stdin_closed = true;
    ktzd_run k({"Europe/Berlin"}, o);
    EXPECT_EQ(k.caller.status, 0) << k.caller.err;
    ASSERT_GT(k.follower, 0);
    await_waiting(k.follower, watching_files);
    EXPECT_EQ(link_of("/proc/" + std::to_string(k.follower) + "/fd/0"), "/dev/null");
    EXPECT_EQ(link_of("/proc/" + std::to_string(k.follower) + "/fd/1"), "/dev/null");
    EXPECT_EQ(open_files(k.follower), watching_files);
}

// Rules whose changes fall far from their own year, and years apart: the next change is the one
// the C library makes.
TEST_F(Ktzd, NamesTheCLibrarysNextChange)
{
    REQUIRE_CAP_SYS_TIME();
    const record_guard guard;
    for (const char *tz : {"AAA-1BBB,M12.5.0/167,M1.1.0/-100", "AAA-1BBB,M12.5.6/167,M1.1.0/-100"}) {
        SCOPED_TRACE(tz);
        const long long next = c_library_next_change(tz);
        ASSERT_GT(next, 0);
        foreground_run k({"-f", "-d", "3", tz});
        EXPECT_EQ(k.notified(), "\n");
        const int minutes = c_library_minutes_now(tz);
        const result ended = k.end(SIGTERM);
        EXPECT_EQ(ended.err,
                  "tz_minuteswest set to " + std::to_string(minutes) + ", next change at " + utc_text(next) + "\n");
    }
}

TEST_F(Ktzd, OutputThatCannotBeWrittenLeavesTheRecord)
{
    const record_guard guard;
    run_options o;
    o.out = output::full;
    ktzd_run k({"Europe/Berlin"}, o);
    EXPECT_EQ(k.caller.status, 1);
    EXPECT_EQ(k.caller.err, "Failed to write output: No space left on device\n");
    EXPECT_EQ(k.follower, 0);
    EXPECT_EQ(read_record(), guard.saved());
}

}  // namespace
