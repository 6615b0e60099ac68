// The built programs run as processes, as a shell runs them, under the target's emulator where
// the build is for another machine: their standard streams collected, their statuses reported.
// Each test program that includes this defines TEST_PROGRAM, the program it runs by default, and
// KTZ_EMULATOR, the emulator's words joined by '|' (empty for a native build).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "child.h"

/// Where standard output of the process goes: a pipe read to its end, /dev/full, nowhere, or a
/// pipe whose reader has gone.
enum class output { pipe, full, closed, broken };

/// How a process is started.
struct run_options {
    std::vector<std::string> prefix;     ///< a command that starts the program, such as setpriv
    std::string program = TEST_PROGRAM;  ///< the file run, and the process's argv[0]
    std::optional<std::string> argv0;    ///< another argv[0]; not with a prefix
    std::string cwd;                     ///< where it starts, if not here
    output out = output::pipe;           ///< where its standard output goes
    bool notify = false;                 ///< a pipe on descriptor 3, as s6 gives its notification-fd
    bool notify_gone = false;            ///< with notify, its reader gone before the program starts
    bool stdin_closed = false;           ///< standard input closed, as `0<&-` leaves it
};

/// How a process ended, and what it wrote.
struct result {
    int status;       ///< the exit status, or -1 if a signal ended the process
    int signal;       ///< the signal that ended it, or 0
    std::string out;  ///< standard output
    std::string err;  ///< standard error
};

/// A process started, and the reading ends of its pipes (-1 where there is none).
struct started {
    pid_t pid;
    int out_fd;
    int err_fd;
    int notify_fd = -1;  ///< of the pipe on its descriptor 3
};

/// The emulator's words, none for a native build.
inline std::vector<std::string> emulator()
{
    std::vector<std::string> words;
    std::string list = KTZ_EMULATOR;
    for (std::size_t at = 0; !list.empty() && at != std::string::npos;) {
        const std::size_t end = list.find('|', at);
        words.push_back(list.substr(at, end == std::string::npos ? end : end - at));
        at = end == std::string::npos ? end : end + 1;
    }
    return words;
}

/// Reads both pipes to their end together, so that neither can fill and stall the child.
inline void drain(int out_fd, int err_fd, result &r)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *texts[2] = {&r.out, &r.err};
    int open_fds = (out_fd >= 0) + (err_fd >= 0);
    while (open_fds > 0 && poll(fds, 2, 10000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                texts[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
}

/// The exit status and signal of child `pid`, once it has ended, or of its kill where it has
/// not within two minutes, far beyond any run under an emulator.
inline void wait_for(pid_t pid, result &r)
{
    int status = 0;
    EXPECT_TRUE(reaped_within(pid, &status, 120)) << "process " << pid << " did not end within 120 s";
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

/// Starts the program with `args`, its standard input /dev/null.
inline started start(const std::vector<std::string> &args, const run_options &o = {})
{
    std::vector<std::string> words = o.prefix;
    const std::vector<std::string> emulated = emulator();
    words.insert(words.end(), emulated.begin(), emulated.end());
    if (o.argv0 && !emulated.empty())
        words.insert(words.end(), {"-0", *o.argv0});  // qemu-user's own way to set it
    words.push_back(o.program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // Close-on-exec, so that the program holds no end but those it is given as its own.
    int out[2] = {-1, -1}, err[2];
    if (o.out == output::pipe || o.out == output::broken) {
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    }
    if (o.out == output::broken) {
        close(out[0]);
        out[0] = -1;
    }
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    int notify[2] = {-1, -1};
    if (o.notify) {
        EXPECT_EQ(pipe2(notify, O_CLOEXEC), 0);
    }
    const pid_t child = fork();
    if (child == 0) {
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
            _exit(126);
        std::signal(SIGPIPE, SIG_DFL);  // as a shell starts a command, whatever this process inherited
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null, STDIN_FILENO);
        if (o.stdin_closed)
            close(STDIN_FILENO);
        if (o.out == output::pipe || o.out == output::broken)
            dup2(out[1], STDOUT_FILENO);
        else if (o.out == output::full)
            dup2(open("/dev/full", O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
        else
            close(STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (o.notify && (notify[1] == 3 ? fcntl(3, F_SETFD, 0) : dup2(notify[1], 3)) < 0)
            _exit(126);                        // descriptor 3 without close-on-exec: the program's own
        if (argv.size() == args.size() + 2) {  // no prefix, no emulator: run the file as named
            std::string name = o.argv0.value_or(o.program);
            argv[0] = name.data();
            execv(o.program.c_str(), argv.data());
        } else {
            execvp(argv[0], argv.data());
        }
        _exit(127);
    }
    if (out[1] >= 0)
        close(out[1]);
    close(err[1]);
    if (o.notify)
        close(notify[1]);
    if (o.notify_gone) {
        close(notify[0]);
        notify[0] = -1;
    }
    return {child, out[0], err[0], notify[0]};
}

/// Runs the program with `args` to its end.
inline result run(const std::vector<std::string> &args, const run_options &o = {})
{
    const started s = start(args, o);
    result r{-1, 0, {}, {}};
    drain(s.out_fd, s.err_fd, r);
    wait_for(s.pid, r);
    return r;
}
