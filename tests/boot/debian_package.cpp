// The Debian package guest: Debian 12 with systemd, as debootstrap installs it, its zone
// Europe/Berlin's. The check, a unit of systemd's, installs the package with dpkg -i: ktzd.service
// enabled and running at once, with no configuration, the record Berlin's offset, the user ktz
// made for it; installed again after /etc/default/ktz was set to Australia/Sydney, the file kept
// and ktzd restarted once, for Sydney; purged, nothing of it left, the record as last written.
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "c_library_zone.h"
#include "guest.h"
#include "user.h"

namespace {

// The lines of file `path` (0 where there is none).
int lines_of(const char *path)
{
    FILE *f = std::fopen(path, "r");
    int n = 0;
    for (int c; f != nullptr && (c = std::fgetc(f)) != EOF;)
        n += c == '\n';
    if (f != nullptr)
        std::fclose(f);
    return n;
}

// The user ktz's ID in /etc/passwd, read as ktzd reads it for -u, or -1.
int ktz_uid()
{
    char text[16384];
    const int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    slurp(fd, text, sizeof text);
    uint32_t uid = 0, gid = 0;
    return passwd_user(text, std::strlen(text), "ktz", &uid, &gid) ? static_cast<int>(uid) : -1;
}

bool exists(const char *path)
{
    FILE *f = std::fopen(path, "r");
    if (f != nullptr)
        std::fclose(f);
    return f != nullptr;
}

const char STARTS[] = "/run/ktzd-starts";

// Runs dpkg with `action` on the package, and says what it said.
int dpkg(const char *action, const char *package)
{
    const char *const argv[] = {"/usr/bin/dpkg", action, package, nullptr};
    const result r = run_argv(argv);
    std::printf("ktz-boot: dpkg %s: status %d, said [%s%s]\n", action, r.status, r.out, r.err);
    return r.status;
}

// What `systemctl VERB ktzd.service` prints, its first line, into `out`.
void systemctl(const char *verb, char *out, size_t size)
{
    const char *const argv[] = {"/usr/bin/systemctl", verb, "ktzd.service", nullptr};
    const result r = run_argv(argv);
    std::snprintf(out, size, "%.*s", static_cast<int>(std::strcspn(r.out, "\n")), r.out);
}

}  // namespace

[[noreturn]] void debian_package_check()
{
    to_console();
    std::printf("\nktz-boot: check\n");
    const int installed = dpkg("-i", "/ktz.deb");
    char enabled[64], active[64];
    systemctl("is-enabled", enabled, sizeof enabled);
    systemctl("is-active", active, sizeof active);
    const int berlin = c_library_zone(BERLIN).west(time(nullptr)) / 60;
    std::printf("ktz-boot: ktzd.service %s, %s; record %d, Europe/Berlin's offset now %d\n", enabled, active,
                record().tz_minuteswest, berlin);
    check(installed == 0 && std::strcmp(enabled, "enabled") == 0 && std::strcmp(active, "active") == 0,
          "dpkg -i installs ktzd.service enabled and running");
    check(record().tz_minuteswest == berlin, "with no zone set, ktzd follows /etc/localtime, Europe/Berlin");
    const char *const get[] = {"/usr/sbin/ktz", "get", nullptr};
    const result got = run_argv(get);
    char expected[64];
    std::snprintf(expected, sizeof expected, "tz_minuteswest: %d\ntz_dsttime: 0\n", berlin);
    check(got.status == 0 && std::strcmp(got.out, expected) == 0, "ktz get prints the record ktzd wrote");
    const pid_t follower = the_follower();
    const int uid = ktz_uid();
    std::printf("ktz-boot: the user ktz is %d, the follower %d\n", uid, follower);
    check(uid > 0 && follower > 0, "the package made the user ktz");
    if (uid > 0 && follower > 0)
        check_follower_privileges(follower, "debian-package", uid);

    const bool set = write_file("/etc/default/ktz", "KTZ_ZONE=Australia/Sydney\n");
    const int again = dpkg("-i", "/ktz.deb");
    const int sydney = c_library_zone(SYDNEY).west(time(nullptr)) / 60;
    char kept[64];
    std::printf("ktz-boot: installed again: %d starts, record %d, Australia/Sydney's offset now %d\n", lines_of(STARTS),
                record().tz_minuteswest, sydney);
    check(set && again == 0 && lines_of(STARTS) == 2 &&
              std::strcmp(last_line("/etc/default/ktz", kept, sizeof kept), "KTZ_ZONE=Australia/Sydney") == 0,
          "installed again, the zone file is kept and ktzd restarted once");
    check(record().tz_minuteswest == sydney, "the restarted ktzd follows the zone set, Australia/Sydney");

    const int purged = dpkg("--purge", "ktz");
    pid_t left[4];
    check(purged == 0 && ktzd_processes(left, 4) == 0 && !exists("/lib/systemd/system/ktzd.service") &&
              !exists("/etc/systemd/system/sysinit.target.wants/ktzd.service") && !exists("/etc/default/ktz") &&
              !exists("/usr/sbin/ktzd"),
          "dpkg --purge stops ktzd and leaves nothing of the package");
    check(record().tz_minuteswest == sydney, "purged, the record stays as ktzd last wrote it");
    const char *const poweroff[] = {"/usr/bin/systemctl", "poweroff", nullptr};
    power_off(poweroff);
}
