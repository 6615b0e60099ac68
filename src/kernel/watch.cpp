// Watching files: the way to the zone file, each directory and link on it, by inotify.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "kernel/internal.h"
#include "kernel/kernel.h"

namespace {

// What kernel_watch watches: each name on the way to the file, within its directory, by the
// directory's watch, the names packed one after another. A way is a few directories and a link
// or two; what is longer than this fails the watch (ENAMETOOLONG).
constexpr int WATCHED_MOST = 64;
// What a walk touches is the head of each member, together in a page (docs/performance.md,
// "Memory").
struct watched_names {
    int count;
    size_t used;                  // of `text`
    int directory[WATCHED_MOST];  // each name's directory
    int before[WATCHED_MOST];     // the directories of the walk before, while kernel_watch walks anew
    uint16_t name[WATCHED_MOST];  // where each name starts in `text`, NUL-ended
    char text[2048];
};
watched_names watched;

// The kernel's own limit of links on one way (MAXSYMLINKS), beyond which it answers ELOOP.
constexpr int LINKS_MOST = 40;

// Whether `wd` is the watch of a directory that kernel_watch watches now.
bool watching(int wd)
{
    for (int i = 0; i < watched.count; ++i) {
        if (watched.directory[i] == wd)
            return true;
    }
    return false;
}

// Whether an event of the inotify descriptor, read into `events` (`length` bytes), concerns a
// watched name, or says that events were lost or the watch of a watched directory went.
bool concerns_watched(const char *events, ssize_t length)
{
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
        inotify_event event{};
        memcpy(&event, events + at, sizeof event);
        const char *name = events + at + sizeof event;
        at += static_cast<ssize_t>(sizeof event + event.len);
        if ((event.mask & IN_Q_OVERFLOW) != 0 || ((event.mask & IN_IGNORED) != 0 && watching(event.wd)))
            return true;
        for (int i = 0; i < watched.count; ++i) {
            if (event.wd == watched.directory[i] && event.len > 0 && strcmp(name, watched.text + watched.name[i]) == 0)
                return true;
        }
    }
    return false;
}

// Notes that directory watch `wd` watches the `length` bytes of name `name`: false, with errno
// set, where there is no room left.
bool note_watched(int wd, const char *name, size_t length)
{
    if (watched.count == WATCHED_MOST || watched.used + length + 1 > sizeof watched.text) {
        errno = ENAMETOOLONG;
        return false;
    }
    watched.directory[watched.count] = wd;
    watched.name[watched.count] = static_cast<uint16_t>(watched.used);
    memcpy(watched.text + watched.used, name, length);
    watched.text[watched.used + length] = '\0';
    watched.used += length + 1;
    ++watched.count;
    return true;
}

// The `n` bytes at `text` in the opposite order.
void reverse(char *text, size_t n)
{
    for (size_t i = 0; i < n / 2; ++i) {
        const char c = text[i];
        text[i] = text[n - 1 - i];
        text[n - 1 - i] = c;
    }
}

// Where `at` holds `cut` bytes to drop, `keep` bytes (NUL-ended) to keep, and `put` bytes that
// go before them: leaves the `put` bytes, then the `keep` ones.
void splice(char *at, size_t cut, size_t keep, size_t put)
{
    memmove(at, at + cut, keep + put);
    reverse(at, keep + put);
    reverse(at, put);
    reverse(at + put, keep);
}

// Puts the way at `at`, resolved up to at[*done], on its next name: "//" made one '/', "." left
// out, ".." taken to the parent, which needs no look, as nothing resolved holds a link. The
// name's length, 0 where the way ends.
size_t next_name(char *at, size_t *done)
{
    for (;;) {
        char *rest = at + *done;
        while (rest[0] == '/' && rest[1] == '/')
            memmove(rest, rest + 1, strlen(rest));
        if (rest[0] == '\0' || rest[1] == '\0')
            return 0;  // a last '/' included
        char *name = rest + 1;
        const size_t n = strcspn(name, "/");
        const bool dot = name[0] == '.' && (n == 1 || (n == 2 && name[1] == '.'));
        if (!dot)
            return n;
        size_t to = *done;
        if (n == 2) {
            rest[0] = '\0';
            const char *parent = strrchr(at, '/');
            to = parent != nullptr ? static_cast<size_t>(parent - at) : 0;
        }
        memmove(at + to, name + n, strlen(name + n) + 1);
        *done = to;
    }
}

// Watches the directory resolved at at[0, done) for the name of `n` bytes after it: false, with
// errno set, where it cannot.
bool watch_name(int fd, char *at, size_t done, size_t n)
{
    if (n > NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    at[done] = '\0';
    const int wd = inotify_add_watch(fd, done == 0 ? "/" : at,
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR |
                                         IN_DONT_FOLLOW);
    at[done] = '/';
    return wd >= 0 && note_watched(wd, at + done + 1, n);
}

// Takes the name of `n` bytes after at[*done], watched: a directory is walked into, a link's
// target put in its place, read into the room past the way (from the link's directory, or from
// the root). 1 to walk on; 0 where the way ends, at the file or at a name not there (whose
// coming is watched); -1 with errno set where the name cannot be looked at, past 40 links
// (ELOOP), or past PATH_MAX (ENAMETOOLONG).
int take_name(char *at, size_t *done, size_t n, int *links)
{
    char *name = at + *done + 1;
    const size_t length = *done + 1 + n + strlen(name + n);
    const size_t room = PATH_MAX - length - 1;
    const char after = name[n];
    name[n] = '\0';
    struct stat st {};
    const bool found = lstat(at, &st) == 0;
    const int missing = errno;
    ssize_t target = -1;
    if (found && S_ISLNK(st.st_mode))
        target = room > 0 ? readlink(at, at + length + 1, room) : (errno = ENAMETOOLONG, -1);
    name[n] = after;
    if (!found)
        return missing == ENOENT ? 0 : -1;
    if (S_ISDIR(st.st_mode)) {
        *done += 1 + n;
        return 1;
    }
    if (!S_ISLNK(st.st_mode))
        return 0;  // the file, or one in a directory's place
    if (target < 0)
        return -1;
    const size_t put = static_cast<size_t>(target);
    const bool too_long = put == room || length - n + put >= PATH_MAX;
    if (too_long || ++*links > LINKS_MOST) {
        errno = too_long ? ENAMETOOLONG : ELOOP;
        return -1;
    }
    const bool absolute = at[length + 1] == '/';
    const size_t from = absolute ? 0 : *done + 1;
    splice(at + from, *done + 1 + n - from, length + 1 - (*done + 1 + n), put);
    if (absolute)
        *done = 0;
    return 1;
}

// Walks absolute path `at` (PATH_MAX bytes of room) as the kernel resolves it, watching each
// name on the way in its directory before it looks at it, so that a replacement between the two
// is seen: a directory's or a link's replacement changes where the way leads, the file's its
// zone. 0 where the whole way is watched; -1 with errno set where a part is not.
int watch_way(int fd, char *at)
{
    size_t done = 0;  // at[0, done): directories resolved, without links; then "/rest" or the end
    for (int links = 0;;) {
        const size_t n = next_name(at, &done);
        if (n == 0)
            return 0;
        if (!watch_name(fd, at, done, n))
            return -1;
        const int taken = take_name(at, &done, n, &links);
        if (taken <= 0)
            return taken;
    }
}

}  // namespace

int kernel_internal::watched_changed(int watch)
{
    // Room for four events of the longest name; more wait for the next read.
    alignas(inotify_event) char events[4 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool changed = false;
    for (ssize_t length; (length = read(watch, events, sizeof events)) > 0;)
        changed = concerns_watched(events, length) || changed;
    if (errno != EAGAIN && errno != EINTR)
        return -1;
    return changed ? 1 : 0;
}

int kernel_watch(kernel_waiter *waiter, const char *path)
{
    // The names anew each time, so that a way that now leads elsewhere is followed there. The
    // directories still on the way stay watched, on one descriptor for good: closing one waits
    // for the kernel's grace period, tens of milliseconds, and a directory watched again keeps its
    // watch. Those no longer on it go, their events with them.
    const int before = watched.count;
    memcpy(watched.before, watched.directory, sizeof watched.before);
    watched.count = 0;
    watched.used = 0;
    if (waiter->watch < 0)
        waiter->watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (waiter->watch < 0)
        return -1;
    // One buffer, the way walked and past it a link read on it: a waiting follower keeps every
    // page of stack it ever touched (docs/performance.md, "Memory").
    char at[PATH_MAX];
    const size_t length = strlen(path);
    int result = -1;
    if (length >= sizeof at || path[0] != '/') {
        errno = length >= sizeof at ? ENAMETOOLONG : EINVAL;
    } else {
        memcpy(at, path, length + 1);
        result = watch_way(waiter->watch, at);
    }
    const int saved = errno;
    for (int i = 0; i < before; ++i) {
        bool again = watching(watched.before[i]);
        for (int j = 0; j < i && !again; ++j)
            again = watched.before[j] == watched.before[i];
        if (!again)
            inotify_rm_watch(waiter->watch, watched.before[i]);
    }
    errno = saved;
    return result;
}
