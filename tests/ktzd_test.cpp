// The built ktzd run as a process on the machine's real kernel: what it writes now, that it
// returns to its caller only once that is written, what the follower it leaves holds and does
// while it waits, and how it ends. The machine's clock is never set here: the changes of summer
// time and the steps of the clock are the boot guests' (tests/boot/).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

std::string posix_tz_of(const std::string &zone) { return listed_zone(zone).posix_tz; }

// What ktzd prints on finding `zone`, as ktz set does.
std::string set_line(const std::string &zone)
{
    const listed l = listed_zone(zone);
    return "Set " + zone + ", " + l.posix_tz + ", offset = " + l.offset + "\n";
}

// The minutes west that the C library puts in force now for POSIX TZ string `tz`.
int c_library_minutes_now(const std::string &tz)
{
    setenv("TZDIR", "/nonexistent", 1);  // glibc would look the string up as a zone file first
    setenv("TZ", tz.c_str(), 1);
    tzset();
    const time_t now = time(nullptr);
    struct tm tm{};
    localtime_r(&now, &tm);
    unsetenv("TZ");
    unsetenv("TZDIR");
    tzset();
    return static_cast<int>(-tm.tm_gmtoff / 60);
}

// The processes other than this one whose standard error is the pipe read at `fd`: the follower
// that ktzd leaves writes there.
std::vector<pid_t> writers_to(int fd)
{
    struct stat pipe_stat{};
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

const std::vector<std::string> waiting_files{"anon_inode:[signalfd]", "anon_inode:[timerfd]"};

// Waits up to five seconds for the follower to hold what it waits on and to sleep: its caller
// returns once the offset is written, which may be before the follower has got that far.
void await_waiting(pid_t pid)
{
    for (int i = 0; i < 5000 && (state_of(pid) != 'S' || open_files(pid) != waiting_files); ++i)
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

    result caller;     ///< how ktzd's own process ended, and what it wrote
    pid_t follower{};  ///< the process it left to follow the zone, or 0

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

using Ktzd = ::testing::Test;

// qemu-user refuses its guests the subreaper, this test among them in a cross build; nothing else may.
TEST_F(Ktzd, AdoptsTheFollowersUnlessEmulated)
{
    EXPECT_TRUE(ktzd_run::adopted || !emulator().empty()) << std::strerror(errno);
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
        const int before = c_library_minutes_now(posix_tz_of(zone));
        ktzd_run k({zone});
        const struct timezone written = read_record();
        const int after = c_library_minutes_now(posix_tz_of(zone));
        EXPECT_EQ(k.caller.status, 0) << k.caller.err;
        EXPECT_EQ(k.caller.out, set_line(zone));
        EXPECT_TRUE(written.tz_minuteswest == before || written.tz_minuteswest == after)
            << "wrote " << written.tz_minuteswest << ", the C library's offset is " << before;
        EXPECT_EQ(written.tz_dsttime, 1);
        const std::string said = "tz_minuteswest set to " + std::to_string(written.tz_minuteswest) + ", next change at ";
        EXPECT_EQ(k.caller.err.compare(0, said.size(), said), 0) << k.caller.err;
        ASSERT_GT(k.follower, 0) << "no follower left behind";

        EXPECT_EQ(status_field(k.follower, "CapEff"), "0000000002000000");
        EXPECT_EQ(status_field(k.follower, "CapPrm"), "0000000002000000");
        EXPECT_EQ(status_field(k.follower, "CapBnd"), "0000000002000000");
        EXPECT_EQ(status_field(k.follower, "NoNewPrivs"), "1");
        await_waiting(k.follower);
        EXPECT_EQ(open_files(k.follower), waiting_files);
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
    ktzd_run k({"Asia/Taipei"});
    EXPECT_EQ(k.caller.status, 0);
    EXPECT_EQ(k.caller.out, "Set Asia/Taipei, CST-8, offset = -8.00\n");
    EXPECT_EQ(k.caller.err, "tz_minuteswest set to " + std::to_string(c_library_minutes_now("CST-8")) +
                                ", no change to follow\n");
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
    EXPECT_EQ(k.caller.out, set_line("Europe/Berlin"));
    EXPECT_EQ(k.caller.err, "Failed to set kernel timezone: Operation not permitted\n");
    EXPECT_EQ(k.follower, 0);
    EXPECT_EQ(read_record(), guard.saved());
}

TEST_F(Ktzd, GivesTheUsageForEveryOtherCommandLine)
{
    const record_guard guard;
    const std::string name = TEST_PROGRAM;
    const std::string usage =
        "Usage:\n  " + name +
        " [tz]   Keep kernel timezone offset in step with tz's summer time, tz can be timezone or country name.\n\n"
        "Example:\n  " + name + " CET-1CEST,M3.5.0,M10.5.0/3\n  " + name + " Europe/Berlin\n\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"Europe/Berlin", "Asia/Taipei"}, {"-h"}, {"--help"}, {"-"}}) {
        ktzd_run k(args);
        EXPECT_EQ(k.caller.status, 1) << args.size();
        EXPECT_EQ(k.caller.out, "");
        EXPECT_EQ(k.caller.err, usage);
        EXPECT_EQ(k.follower, 0);
    }
    EXPECT_EQ(read_record(), guard.saved());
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
