// Processes: the start in the background, PROG's spawn, reaping and killing, and the standard
// streams.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include "kernel/internal.h"
#include "kernel/kernel.h"

using kernel_internal::cap_data;
using kernel_internal::cap_header;
using kernel_internal::CAPABILITY_VERSION_3;
using kernel_internal::prctl_call;

namespace {

// Signals 1 up to this one, less one: every signal of the target.
#ifdef _NSIG
constexpr int SIGNALS = _NSIG;
#else
constexpr int SIGNALS = NSIG;
#endif

// Whether variable `entry` ("NAME=value") has the name that `named` ("NAME=...") has.
bool same_name(const char *entry, const char *named)
{
    const char *equals = strchr(named, '=');
    return equals != nullptr && strncmp(entry, named, static_cast<size_t>(equals - named) + 1) == 0;
}

// This process's environment, every variable of it, less those that `extra` (nullptr-ended
// "NAME=value") names, and then `extra`: in pages of their own, for a child about to exec, whose
// exec frees them. nullptr with errno set where there is no room.
char **environment_with(char *const extra[])
{
    size_t n = 1;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        ++n;
    for (char *const *x = extra; *x != nullptr; ++x)
        ++n;
    void *room = mmap(nullptr, n * sizeof(char *), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED)
        return nullptr;
    char **envp = static_cast<char **>(room);
    size_t at = 0;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        bool replaced = false;
        for (char *const *x = extra; *x != nullptr && !replaced; ++x)
            replaced = same_name(*e, *x);
        if (!replaced)
            envp[at++] = *e;
    }
    for (char *const *x = extra; *x != nullptr; ++x)
        envp[at++] = *x;
    envp[at] = nullptr;
    return envp;
}

}  // namespace

int kernel_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // The lowest free descriptor, and so `fd`, the ones below it being open.
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd)
            return -1;
    }
    return 0;
}

int kernel_detach(kernel_detached *d)
{
    // Blocked before the fork, so that the child never has their default actions; kernel_waiter
    // reads them.
    const sigset_t ending = kernel_internal::ending_signals();
    int told[2];
    if (sigprocmask(SIG_BLOCK, &ending, nullptr) != 0 || pipe2(told, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = fork();
    if (child < 0) {
        close(told[0]);
        close(told[1]);
        return -1;
    }
    if (child == 0) {
        // Out of the caller's session, and holding neither its standard input nor its standard
        // output, which a shell's $(...) reads to its end. Standard error stays: it says what ktzd
        // does.
        close(told[0]);
        *d = {true, told[1], 0, 0, 0};
        setsid();
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0)
            return -1;
        close(null);
        return 0;
    }
    // The caller returns once the follower is ready, or with the status it ended with before.
    close(told[1]);
    char c = 0;
    ssize_t n;
    while ((n = read(told[0], &c, 1)) < 0 && errno == EINTR) {
    }
    close(told[0]);
    int status = 0;
    *d = {false, -1, 1, 0, child};
    if (n == 1 && c == '\n')
        d->status = 0;
    else if (waitpid(child, &status, 0) == child && WIFEXITED(status))
        d->status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        d->signal = WTERMSIG(status);
    return 0;
}

void kernel_end_follower(int pid)
{
    if (kill(pid, SIGTERM) == 0)
        waitpid(pid, nullptr, 0);
}

int kernel_spawn(const char *program, char *const argv[], char *const extra[])
{
    int told[2];
    if (pipe2(told, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        // Nothing of ktzd's: no capability, ambient ones included (kernels before 4.3 have none
        // and refuse the call), no blocked or ignored signal, its own process group.
        close(told[0]);
        cap_header header{CAPABILITY_VERSION_3, 0};
        cap_data none[2]{};
        sigset_t unblocked;
        sigemptyset(&unblocked);
        prctl_call(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL);
        // An ignored signal stays ignored across exec, where a shell script cannot undo it:
        // SIGINT and SIGQUIT of a shell's `&`, for one.
        for (int sig = 1; sig < SIGNALS; ++sig)
            signal(sig, SIG_DFL);  // refused for SIGKILL, SIGSTOP and the C library's own
        char **envp = environment_with(extra);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (envp != nullptr && null >= 0 && dup2(null, STDIN_FILENO) >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0 &&
            setpgid(0, 0) == 0 && syscall(SYS_capset, &header, none) == 0 &&
            sigprocmask(SIG_SETMASK, &unblocked, nullptr) == 0)
            execve(program, argv, envp);
        const int failed = errno;
        if (write(told[1], &failed, sizeof failed) != sizeof failed)
            _exit(126);
        _exit(127);
    }
    close(told[1]);
    // Until the child has run the program, or said why it could not: no longer.
    int failed = 0;
    ssize_t n = 0;
    while (child > 0 && (n = read(told[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
    }
    const int saved = errno;
    close(told[0]);
    if (child < 0) {
        errno = saved;
        return -1;
    }
    if (n == sizeof failed) {
        waitpid(child, nullptr, 0);
        errno = failed;
        return -1;
    }
    return child;
}

int kernel_reap(int *status)
{
    const pid_t pid = waitpid(-1, status, WNOHANG);
    return pid < 0 ? 0 : pid;
}

void kernel_kill_group(int pid)
{
    kill(-pid, SIGKILL);
}
