// The kernel layer's watch of the way to a zone file against the machine's real kernel: what wakes
// the wait, what does not, and a way it cannot watch whole.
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
#include "kernel/kernel.h"
#include "kernel_record.h"
#include "kernel/scratch.h"

namespace {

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

}  // namespace
