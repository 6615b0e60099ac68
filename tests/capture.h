// Runs a function with standard output and standard error sent to files, and hands back what it wrote.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <string>

#include "say.h"

/// What a function wrote, and what it returned.
struct captured {
    int status;
    std::string out;
    std::string err;
};

/// Everything in the file open at `fd`, from its start.
inline std::string written_to(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

/// Runs f() with fd 1 and fd 2 on fresh temporary files, or fd 1 on `out_path` where one is named,
/// standard error's messages not sent elsewhere (say_logged) before it, nor after.
template <typename F>
captured capture(F f, const char *out_path = nullptr)
{
    say_logged = nullptr;
    fflush(stdout);
    fflush(stderr);
    const int saved_out = dup(STDOUT_FILENO);
    const int saved_err = dup(STDERR_FILENO);
    FILE *out_file = out_path ? nullptr : tmpfile();
    FILE *err_file = tmpfile();
    const int out_fd = out_path ? open(out_path, O_WRONLY) : fileno(out_file);
    dup2(out_fd, STDOUT_FILENO);
    dup2(fileno(err_file), STDERR_FILENO);
    clearerr(stdout);

    captured c{f(), {}, {}};
    say_logged = nullptr;

    fflush(stdout);
    fflush(stderr);
    __fpurge(stdout);  // what a failed flush left behind belongs to the file, not the terminal
    clearerr(stdout);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    if (out_path)
        close(out_fd);
    else
        c.out = written_to(out_fd);
    c.err = written_to(fileno(err_file));
    if (out_file)
        fclose(out_file);
    fclose(err_file);
    return c;
}
