// The kernel layer's processes against the machine's real kernel: the follower in the background,
// and PROG spawned, reaped and killed.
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
