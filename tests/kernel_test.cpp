// The kernel layer against the machine's real kernel: what it reads, what it writes, that
// writing leaves the clock alone, and how ktzd's wait ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "child.h"
#include "kernel.h"
#include "kernel_record.h"

namespace {

TEST(KernelLayer, ReadsTheKernelsRecord)
{
    REQUIRE_CAP_SYS_TIME();
    record_guard guard;
    const struct timezone records[] = {{-345, 1}, {0, 2}};
    for (const struct timezone &written : records) {
        write_record(written);
        struct timezone tz = UNREAD_RECORD;
        ASSERT_EQ(kernel_read_tz(&tz), 0) << std::strerror(errno);
        EXPECT_EQ(tz, written);
    }
}

TEST(KernelLayer, WritesTheRecordAndNotTheClock)
{
    REQUIRE_CAP_SYS_TIME();
    record_guard guard;
    write_record({-60, 1});
    const int status = clock_status();
    const clock_offset before = read_clock_offset();

    const struct timezone zone = {-345, 1};
    ASSERT_EQ(kernel_write_tz(&zone), 0) << std::strerror(errno);

    const clock_offset after = read_clock_offset();
    EXPECT_EQ(read_record(), zone);
    struct timezone back {};
    ASSERT_EQ(kernel_read_tz(&back), 0);
    EXPECT_EQ(back, zone);
    EXPECT_LE(std::llabs(after.ns - before.ns), 500 + before.error_ns + after.error_ns)
        << "CLOCK_REALTIME moved against CLOCK_MONOTONIC";
    EXPECT_EQ(clock_status(), status) << "the write changed the clock's NTP state";
}

// Drops CAP_SYS_TIME from this process's effective set; false if the kernel refuses.
bool drop_cap_sys_time()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_SYS_TIME / 32].effective &= ~(1u << (CAP_SYS_TIME % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(KernelLayer, ReportsAWriteTheKernelRefuses)
{
    const struct timezone was = read_record();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const struct timezone tz = {-480, was.tz_dsttime};
        const bool refused = drop_cap_sys_time() && kernel_write_tz(&tz) == -1 && errno == EPERM;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(reaped_within(child, &status)) << "the child did not end within 30 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a write without CAP_SYS_TIME did not fail with EPERM";
    EXPECT_EQ(read_record(), was);
}

// Started as root, the drop becomes the user given, wholly; an ID of all ones, which the kernel's
// calls take for "leave as is", leaves root, and so fails.
TEST(KernelLayer, GivesRootUpWhollyOrFails)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: there is no root to give up";
    struct drop {
        uint32_t uid, gid;
        int result;
    };
    for (const drop &d : {drop{65534, 65534, 0}, drop{UINT32_MAX, 65534, EPERM}, drop{65534, UINT32_MAX, EPERM}}) {
        SCOPED_TRACE(std::to_string(d.uid) + ":" + std::to_string(d.gid));
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            const int result = kernel_drop_privileges(d.uid, d.gid) == 0 ? 0 : errno;
            uid_t r = 0, e = 0, s = 0;
            gid_t rg = 0, eg = 0, sg = 0;
            const bool user = getresuid(&r, &e, &s) == 0 && getresgid(&rg, &eg, &sg) == 0 && r == 65534 && e == 65534 &&
                              s == 65534 && rg == 65534 && eg == 65534 && sg == 65534;
            _exit(result == 0 && !user ? 99 : result);
        }
        int status = 0;
        ASSERT_TRUE(reaped_within(child, &status)) << "the child did not end within 30 s";
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), d.result) << "99: it answered 0 and was not user and group 65534";
    }
}

// Runs `wait` in a child, whose descriptors and signals kernel_waiter_open takes over, and gives
// the wake it ended with, or -1 where the child ended otherwise, as by the alarm that ends a wait
// that never would (ten seconds, far beyond the second these need).
template <typename F>
int wake_in_child(F wait)
{
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        _exit(static_cast<int>(wait()));
    }
    int status = 0;
    if (!reaped_within(child, &status)) {
        ADD_FAILURE() << "the child did not end within 30 s";
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The real wait, which needs no privilege: a clock found behind the last reading is a step; an
// instant a second ahead is reached, readiness told before it; a signal blocked and pending ends
// a wait that only a step could otherwise end.
TEST(KernelLayer, WaitsUntilTheInstantAStepOrASignal)
{
    EXPECT_EQ(wake_in_child([] {
                  kernel_waiter w{};
                  int64_t now = 0;
                  if (kernel_waiter_open(&w, -1) != 0 || kernel_clock_now(&now) != 0)
                      return kernel_wake::failed;
                  return kernel_wait_until(&w, now + 3600, now + 1000, -1);
              }),
              static_cast<int>(kernel_wake::clock_set));

    int told[2];
    ASSERT_EQ(pipe(told), 0);
    EXPECT_EQ(wake_in_child([&] {
                  close(told[0]);
                  kernel_waiter w{};
                  int64_t now = 0;
                  if (kernel_waiter_open(&w, told[1]) != 0 || kernel_clock_now(&now) != 0)
                      return kernel_wake::failed;
                  const kernel_wake wake = kernel_wait_until(&w, now + 1, now, -1);
                  int64_t then = 0;
                  return kernel_clock_now(&then) == 0 && then >= now + 1 ? wake : kernel_wake::failed;
              }),
              static_cast<int>(kernel_wake::reached));
    close(told[1]);
    char said[4] = {};
    EXPECT_EQ(read(told[0], said, sizeof said), 1);
    EXPECT_STREQ(said, "\n");
    close(told[0]);

    EXPECT_EQ(wake_in_child([] {
                  kernel_waiter w{};
                  int64_t now = 0;
                  if (kernel_waiter_open(&w, -1) != 0 || kernel_clock_now(&now) != 0 || raise(SIGTERM) != 0)
                      return kernel_wake::failed;
                  return kernel_wait_until(&w, INT64_MAX, now, -1);
              }),
              static_cast<int>(kernel_wake::signalled));
}

// A follower that a signal ends before it is ready: its caller learns which.
TEST(KernelLayer, TheCallerLearnsWhatEndedItsFollower)
{
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        kernel_detached d{};
        if (kernel_detach(&d) != 0)
            _exit(90);
        if (d.follower)
            raise(SIGKILL);
        _exit(d.status == 1 && d.signal == SIGKILL && d.pid > 0 ? 0 : 91);
    }
    int status = 0;
    ASSERT_TRUE(reaped_within(child, &status)) << "the child did not end within 30 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A directory of the test's own, removed with what it holds.
struct scratch {
    std::string path;
    scratch()
    {
        char name[] = "/tmp/kernel-test-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path = name;
    }
    ~scratch() { EXPECT_EQ(std::system(("rm -rf " + path).c_str()), 0); }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
};

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_text(const std::string &path, const char *text)
{
    FILE *f = std::fopen(path.c_str(), "w");
    return f != nullptr && std::fputs(text, f) >= 0 && std::fclose(f) == 0;
}

// A zone file watched, by its path or by a link to it, wakes the wait when it, or the link, is
// replaced by rename; another file of the same directory does not. The watch is armed before
// readiness, which the child tells on a pipe; the parent then writes the other file, looks that
// the child still waits, and replaces.
TEST(KernelLayer, WakesWhenTheWatchedFileIsReplacedAndForNothingElse)
{
    struct replacement {
        const char *what;
        const char *watched;  // within the directory
        const char *renamed;  // the file renamed into place, then
    };
    const replacement cases[] = {
        {"the file itself", "zone", "zone"},
        {"the file a link leads to", "localtime", "zone"},
        {"the link", "localtime", "localtime"},
    };
    for (const replacement &r : cases) {
        SCOPED_TRACE(r.what);
        const scratch dir;
        ASSERT_TRUE(write_text(dir.path + "/zone", "one"));
        // A link's name longer than its target's, as /etc/localtime's is.
        ASSERT_EQ(symlink("zone", (dir.path + "/localtime").c_str()), 0);
        const std::string watched = dir.path + "/" + r.watched;
        int told[2];
        ASSERT_EQ(pipe(told), 0);
        const pid_t child = fork();
        if (child == 0) {
            alarm(10);
            close(told[0]);
            kernel_waiter w{};
            int64_t now = 0;
            if (kernel_waiter_open(&w, told[1]) != 0 || kernel_watch(&w, watched.c_str()) != 0 ||
                kernel_clock_now(&now) != 0)
                _exit(99);
            _exit(static_cast<int>(kernel_wait_until(&w, now + 3600, now, -1)));
        }
        close(told[1]);
        char newline = 0;
        ASSERT_EQ(read(told[0], &newline, 1), 1);
        close(told[0]);
        ASSERT_TRUE(write_text(dir.path + "/other", "not watched"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "woken by another file";
        if (std::string(r.renamed) == "localtime")
            ASSERT_EQ(symlink("other", (dir.path + "/new").c_str()), 0);
        else
            ASSERT_TRUE(write_text(dir.path + "/new", "two"));
        ASSERT_EQ(rename((dir.path + "/new").c_str(), (dir.path + "/" + r.renamed).c_str()), 0);
        ASSERT_TRUE(reaped_within(child, &status)) << "the child did not end within 30 s";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == static_cast<int>(kernel_wake::zone_changed))
            << "status " << status;
    }
}

// Runs shell command `command` in directory `dir`: whether it succeeded.
bool shell_in(const std::string &dir, const std::string &command)
{
    return std::system(("cd " + dir + " && " + command).c_str()) == 0;
}

// A child that watches `watched` and waits, readiness told once the watch is armed, the wait ended
// after `most_ms` (-1: never): its process ID, its readiness read. The child's status is the wake
// its wait ended with, or 99 where the watch failed.
pid_t watching_child(const std::string &watched, int64_t most_ms = -1)
{
    int told[2];
    if (pipe(told) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        close(told[0]);
        kernel_waiter w{};
        int64_t now = 0;
        if (kernel_waiter_open(&w, told[1]) != 0 || kernel_watch(&w, watched.c_str()) != 0 ||
            kernel_clock_now(&now) != 0)
            _exit(99);
        _exit(static_cast<int>(kernel_wait_until(&w, now + 3600, now, most_ms)));
    }
    close(told[1]);
    char newline = 0;
    const bool ready = read(told[0], &newline, 1) == 1;
    close(told[0]);
    return ready ? child : -1;
}

// Every name on the way to the file is watched, as the kernel resolves the way: each link of a
// long chain, a link or a directory on the way swapped by rename, a relative link that climbs
// out of its directory; what changes other files of those directories wakes nothing.
TEST(KernelLayer, WakesWhenAnythingOnTheWayIsReplaced)
{
    struct way {
        const char *what;
        const char *setup;  // in a directory of its own, leaving `localtime` the way to a file
        const char *other;  // files beside those on the way
        const char *change;
    };
    const way ways[] = {
        {"the file after five links",
         "echo 1 >zone && ln -s zone l4 && ln -s l4 l3 && ln -s l3 l2 && ln -s l2 l1 && ln -s l1 localtime",
         "touch l5 zone2", "echo 2 >new && mv new zone"},
        {"a link to the zoneinfo directory, swapped",
         "mkdir a b && echo 1 >a/Zone && echo 2 >b/Zone && ln -s a zoneinfo && ln -s zoneinfo/Zone localtime",
         "touch a/Other b/Zone2 zoneinfo2", "ln -s b zoneinfo.new && mv -T zoneinfo.new zoneinfo"},
        {"the zoneinfo directory, moved away",
         "mkdir zoneinfo && echo 1 >zoneinfo/Zone && ln -s zoneinfo/Zone localtime", "touch zoneinfo/Other",
         "mv zoneinfo zoneinfo.old"},
        {"a directory a relative link climbs to",
         "mkdir -p etc usr/share/zi && echo 1 >usr/share/zi/Zone && ln -s ../usr/share/zi/Zone etc/localtime && ln -s "
         "etc/localtime localtime",
         "touch etc/other usr/other usr/share/other", "mv usr/share usr/share.old"},
    };
    for (const way &w : ways) {
        SCOPED_TRACE(w.what);
        const scratch dir;
        ASSERT_TRUE(shell_in(dir.path, w.setup));
        const pid_t child = watching_child(dir.path + "/localtime");
        ASSERT_GT(child, 0);
        ASSERT_TRUE(shell_in(dir.path, w.other));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "woken by another file";
        ASSERT_TRUE(shell_in(dir.path, w.change));
        ASSERT_TRUE(reaped_within(child, &status)) << "the child did not end within 30 s";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == static_cast<int>(kernel_wake::zone_changed))
            << "status " << status;
    }
}

// A way that cannot be watched whole fails the watch, saying why, the descriptor kept for what
// could be watched: past the kernel's 40 links (which open refuses too); a directory the process
// may not read, as ktzd, no longer root, may not read a directory of mode 0711.
TEST(KernelLayer, AWayNotWhollyWatchedFails)
{
    const scratch dir;
    ASSERT_TRUE(shell_in(dir.path, "echo 1 >l0 && for i in $(seq 1 41); do ln -s l$((i - 1)) l$i; done"));
    struct limit {
        const char *link;
        int result;
    };
    for (const limit &l : {limit{"/l40", 0}, limit{"/l41", ELOOP}}) {
        SCOPED_TRACE(l.link);
        const pid_t child = fork();
        if (child == 0) {
            kernel_waiter w{};
            const int watched = kernel_waiter_open(&w, -1) == 0 ? kernel_watch(&w, (dir.path + l.link).c_str()) : 99;
            _exit(watched == 0 ? 0 : w.watch >= 0 ? errno : 98);
        }
        int status = 0;
        ASSERT_TRUE(reaped_within(child, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == l.result) << "status " << status;
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: no other user to try the directory of mode 0711 as";
    ASSERT_TRUE(shell_in(dir.path, "chmod 0755 . && mkdir closed && echo 1 >closed/zone && chmod 0711 closed"));
    const pid_t child = fork();
    if (child == 0) {
        kernel_waiter w{};
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 ||
            kernel_waiter_open(&w, -1) != 0)
            _exit(99);
        const int watched = kernel_watch(&w, (dir.path + "/closed/zone").c_str());
        _exit(watched == 0 ? 0 : w.watch >= 0 ? errno : 98);
    }
    int status = 0;
    ASSERT_TRUE(reaped_within(child, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EACCES) << "status " << status;
}

// The most a wait takes is an instant: the events of other files of a watched directory, coming
// more often than the wait's most, do not put it off.
TEST(KernelLayer, AWaitsMostIsKeptAcrossOtherFilesEvents)
{
    const scratch dir;
    ASSERT_TRUE(write_text(dir.path + "/zone", "one"));
    const pid_t child = watching_child(dir.path + "/zone", 300);
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 100 && ended == 0; ++i) {  // five seconds of writes, one each 50 ms
        ASSERT_TRUE(write_text(dir.path + "/other", "not watched"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = waitpid(child, &status, WNOHANG);
    }
    EXPECT_EQ(ended, child) << "the wait of 300 ms was still waiting after 5 s of other files' events";
    if (ended == 0) {
        ASSERT_TRUE(reaped_within(child, &status));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == static_cast<int>(kernel_wake::timed_out))
        << "status " << status;
}

// A program started as ktzd starts -S PROG: its standard input /dev/null, its output on this
// process's standard error, a process group of its own, reaped once it ends; one that cannot be
// run fails with exec's error; a group killed ends. A wait that a child's end or a timeout ends
// says so.
TEST(KernelLayer, SpawnsReapsAndKillsAProgram)
{
    const scratch dir;
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        const int err = open((dir.path + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        kernel_waiter w{};
        int64_t now = 0;
        if (err < 0 || dup2(err, STDERR_FILENO) < 0 || kernel_waiter_open(&w, -1) != 0 || kernel_clock_now(&now) != 0)
            _exit(90);
        char sh[] = "/bin/sh", c[] = "-c";
        char script[] =
            "read -r line || echo stdin-empty; echo out; echo pgid $(($(cut -d' ' -f5 /proc/$$/stat) == $$))";
        char *argv[] = {sh, c, script, nullptr};
        char *envp[] = {nullptr};
        const int pid = kernel_spawn(sh, argv, envp);
        if (pid <= 0 || kernel_wait_until(&w, now + 3600, now, -1) != kernel_wake::child_ended)
            _exit(91);
        int status = -1;
        if (kernel_reap(&status) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || kernel_reap(&status) != 0)
            _exit(92);
        const std::string said = file_text(dir.path + "/err");
        if (said != "stdin-empty\nout\npgid 1\n")
            _exit(93);
        char missing[] = "/nonexistent/prog";
        char *none[] = {missing, nullptr};
        if (kernel_spawn(missing, none, envp) != -1 || errno != ENOENT)
            _exit(94);
        // Its child, reaped at once, leaves a wake with nothing to reap.
        if (kernel_wait_until(&w, now + 3600, now, -1) != kernel_wake::child_ended || kernel_reap(&status) != 0)
            _exit(97);
        char sleeper[] = "sleep 30 & wait";
        char *sleeps[] = {sh, c, sleeper, nullptr};
        const int asleep = kernel_spawn(sh, sleeps, envp);
        if (asleep <= 0 || kernel_wait_until(&w, now + 3600, now, 100) != kernel_wake::timed_out)
            _exit(95);
        kernel_kill_group(asleep);
        if (kernel_wait_until(&w, now + 3600, now, -1) != kernel_wake::child_ended || kernel_reap(&status) != asleep ||
            !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
            _exit(96);
        _exit(0);
    }
    int status = 0;
    ASSERT_TRUE(reaped_within(child, &status)) << "the child did not end within 30 s";
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "90 to 97: the check in the child that failed";
}

// A program gets this process's whole environment, however long, with the variables given in place
// of those of their names, and no signal ignored that its caller ignored: a shell's `&` ignores
// SIGINT and SIGQUIT, which a script cannot undo.
TEST(KernelLayer, SpawnsWithTheWholeEnvironmentAndEverySignalAtItsDefault)
{
    const scratch dir;
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        const int err = open((dir.path + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        kernel_waiter w{};
        int64_t now = 0;
        if (err < 0 || dup2(err, STDERR_FILENO) < 0 || kernel_waiter_open(&w, -1) != 0 || kernel_clock_now(&now) != 0)
            _exit(90);
        unsetenv("PATH");
        for (int i = 0; i < 200; ++i)
            setenv(("KTZ_TEST_" + std::to_string(i)).c_str(), "x", 1);
        setenv("KTZ_MINUTES", "the caller's", 1);
        setenv("PATH", "/usr/bin:/bin", 1);  // after the 200
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        char sh[] = "/bin/sh", c[] = "-c";
        char script[] = "grep SigIgn /proc/$$/status; env | grep -c ^KTZ_TEST_; env | grep -e ^KTZ_MINUTES= -e ^PATH=";
        char *argv[] = {sh, c, script, nullptr};
        char minutes[] = "KTZ_MINUTES=-120";
        char *extra[] = {minutes, nullptr};
        const int pid = kernel_spawn(sh, argv, extra);
        int status = -1;
        if (pid <= 0 || kernel_wait_until(&w, now + 3600, now, -1) != kernel_wake::child_ended ||
            kernel_reap(&status) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            _exit(91);
        _exit(0);
    }
    int status = 0;
    ASSERT_TRUE(reaped_within(child, &status)) << "the child did not end within 30 s";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's check " << status;
    std::string said = file_text(dir.path + "/err");
    const size_t path = said.find("PATH=");
    ASSERT_NE(path, std::string::npos) << said;
    said.erase(path, said.find('\n', path) + 1 - path);  // in the order of the environment
    EXPECT_EQ(said, "SigIgn:\t0000000000000000\n200\nKTZ_MINUTES=-120\n");
}

}  // namespace
