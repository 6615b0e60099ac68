// Programs run by the guests, shared by the kinds of booted guest (guest.h).
#include "guest.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Runs a program to its end with stdout and stderr caught in pipes, and returns both texts with an
// exit status. run_program and ktz only build argument lists for run_argv, while nft_meta_hour and
// expect_run read its result. This process-wide flag, once set, stays set, and makes run_argv's
// children put a seccomp filter on themselves just before their exec, so the parent goes
// unfiltered.
bool time64_refused = false;  // refuse_time64_to_programs

}  // namespace

// The filter cannot be taken off again and survives exec, so this belongs in a forked child. True
// also means that no refusal was asked for; false means one was and could not be installed.
bool filter_time64()
{
#ifdef SYS_clock_gettime64
    if (!time64_refused)
        return true;
    // The calls with 64-bit times that Linux 5.1 added on 32-bit targets are numbered as one run,
    // clock_gettime64 to sched_rr_get_interval_time64.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, SYS_clock_gettime64, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, SYS_sched_rr_get_interval_time64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // Jump offsets count skipped instructions: a number below the run skips two, one above it
    // skips one, and both land on ALLOW. Only a number within the run falls through to ENOSYS.
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
#else
    return !time64_refused;
#endif
}

void refuse_time64_to_programs()
{
    time64_refused = true;
}

// A child tries it, as the filter would stay on this process. The call must work before the filter
// and fail with ENOSYS after it, while the C library's clock_gettime still succeeds. Without
// refuse_time64_to_programs first, no filter is installed and the answer is false.
bool time64_refused_here()
{
#ifdef SYS_clock_gettime64
    const pid_t child = fork();
    if (child == 0) {
        // Two elements, because the kernel writes 16 bytes here even where the C library's
        // timespec has only 8.
        struct timespec t[2] = {};
        const bool refused = syscall(SYS_clock_gettime64, CLOCK_REALTIME, &t) == -1 && errno == ENOSYS;
        _exit(filter_time64() && syscall(SYS_clock_gettime64, CLOCK_REALTIME, &t) == -1 && errno == ENOSYS &&
                      !refused && clock_gettime(CLOCK_REALTIME, t) == 0
                  ? 0
                  : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#else
    return false;
#endif
}

result run_argv(const char *const *argv, bool without_sys_time, bool leaves_follower)
{
    int out[2], err[2];
    result r;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return r;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Done in the child, so that the parent keeps CAP_SYS_TIME. 126 tells a failed preparation
        // from 127, a failed exec.
        if ((without_sys_time && prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0) || !filter_time64())
            _exit(126);
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    // While the parent held a write end open, its reads would never meet end of file.
    close(out[1]);
    close(err[1]);
    slurp(out[0], r.out, sizeof r.out);
    int status = 0;
    waitpid(child, &status, 0);
    if (leaves_follower) {
        // A follower left running holds stderr open, so waiting for end of file would hang. The
        // duplicate shares the file description, hence O_NONBLOCK too.
        fcntl(err[0], F_SETFL, O_NONBLOCK);
        r.follower_err = dup(err[0]);
    }
    slurp(err[0], r.err, sizeof r.err);
    // A program ended by a signal gives 128 plus its number, as in a shell: SIGKILL gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

void nft_meta_hour(const char *const *what, char *window, size_t size)
{
    const char *argv[8] = {"/usr/sbin/nft", "list"};
    int n = 2;
    for (; *what != nullptr && n < 7; ++what)
        argv[n++] = *what;
    argv[n] = nullptr;
    // execv passes on this process's environment, and nft prints hours in the zone of TZ.
    setenv("TZ", "UTC0", 1);
    const result r = run_argv(argv);
    unsetenv("TZ");
    if (r.status != 0)
        std::printf("ktz-boot: nft list ended with %d: %s\n", r.status, r.err);
    const char *at = std::strstr(r.out, "meta hour ");
    std::snprintf(window, size, "%.*s", at != nullptr ? static_cast<int>(std::strcspn(at + 10, " \n")) : 0,
                  at != nullptr ? at + 10 : "");
}

result run_program(const char *program, const char *a, const char *b, bool without_sys_time, bool leaves_follower)
{
    const char *const argv[] = {program, a, a != nullptr ? b : nullptr, nullptr};
    return run_argv(argv, without_sys_time, leaves_follower);
}

result ktz(const char *a, const char *b, bool without_sys_time)
{
    return run_program("/ktz", a, b, without_sys_time);
}

void expect_run(const result &r, int status, const char *out, const char *err, const char *what)
{
    const bool ok = r.status == status && std::strcmp(r.out, out) == 0 && std::strcmp(r.err, err) == 0;
    if (!ok)
        std::printf("ktz-boot: %s: status %d, out [%s], err [%s]\n", what, r.status, r.out, r.err);
    check(ok, what);
}
