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
#include "ktzd/passwd.h"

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

// What `systemctl VERB UNIT` prints, its first line, into `out`: its status.
int systemctl(const char *verb, char *out, size_t size, const char *unit = "ktzd.service")
{
    const char *const argv[] = {"/usr/bin/systemctl", verb, unit, nullptr};
    const result r = run_argv(argv);
    std::snprintf(out, size, "%.*s", static_cast<int>(std::strcspn(r.out, "\n")), r.out);
    return r.status;
}

// Whether `unit` is active, as systemctl is-active says.
bool active(const char *unit)
{
    char said[64];
    return systemctl("is-active", said, sizeof said, unit) == 0 && std::strcmp(said, "active") == 0;
}

}  // namespace

[[noreturn]] void debian_package_check()
{
    to_console();
    std::printf("\nktz-boot: check\n");
    const int installed = dpkg("-i", "/ktz.deb");
    char enabled[64], running[64];
    systemctl("is-enabled", enabled, sizeof enabled);
    systemctl("is-active", running, sizeof running);
    const int berlin = c_library_zone(BERLIN).west(time(nullptr)) / 60;
    std::printf("ktz-boot: ktzd.service %s, %s; record %d, Europe/Berlin's offset now %d\n", enabled, running,
                record().tz_minuteswest, berlin);
    check(installed == 0 && std::strcmp(enabled, "enabled") == 0 && std::strcmp(running, "active") == 0,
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

    // An enabled ktzd-nftables.path runs on across an upgrade.
    const char *const enable[] = {"/usr/bin/systemctl", "enable", "--now", "ktzd-nftables.path", nullptr};
    check(run_argv(enable).status == 0 && active("ktzd-nftables.path"), "ktzd-nftables.path enabled and started");
    const bool set = write_file("/etc/default/ktz", "KTZ_ZONE=Australia/Sydney\n");
    const int again = dpkg("-i", "/ktz.deb");
    check(active("ktzd-nftables.path"), "an enabled ktzd-nftables.path runs on after an upgrade");
    const int sydney = c_library_zone(SYDNEY).west(time(nullptr)) / 60;
    const int sydney_standard = -600;
    char kept[64];
    std::printf("ktz-boot: installed again: %d starts, record %d, Australia/Sydney's offset now %d\n", lines_of(STARTS),
                record().tz_minuteswest, sydney);
    check(set && again == 0 && lines_of(STARTS) == 2 &&
              std::strcmp(last_line("/etc/default/ktz", kept, sizeof kept), "KTZ_ZONE=Australia/Sydney") == 0,
          "installed again, the zone file is kept and ktzd restarted once");
    check(record().tz_minuteswest == sydney, "the restarted ktzd follows the zone set, Australia/Sydney");

    // The two writers of the record conflict: starting one stops the other. ktz.service writes
    // Australia/Sydney's standard time.
    char started[64];
    const bool ktz_started = systemctl("start", started, sizeof started, "ktz.service") == 0;
    const bool ktzd_stopped = !active("ktzd.service") && record().tz_minuteswest == sydney_standard;
    const bool ktzd_started = systemctl("start", started, sizeof started) == 0 && record_reads(sydney);
    check(ktz_started && ktzd_stopped && ktzd_started && active("ktzd.service") && !active("ktz.service") &&
              record().tz_minuteswest == sydney,
          "starting ktz.service stops ktzd.service, and starting ktzd.service stops ktz.service");

    // ktz.service with a file that names no zone, as shipped: it fails, saying which file to
    // edit. Its start stops ktzd.service all the same, as Conflicts= does, the record as
    // ktzd.service left it; which starts again, following /etc/localtime.
    char said[64];
    const bool shipped = write_file("/etc/default/ktz", "#KTZ_ZONE=Europe/Berlin\n");
    const bool failed = systemctl("start", said, sizeof said, "ktz.service") != 0;
    const char *const journal[] = {"/usr/bin/journalctl", "-u", "ktz.service", "-o", "cat", "--no-pager", nullptr};
    const result why = run_argv(journal);
    std::printf("ktz-boot: ktz.service with no zone: the journal says [%s]\n", why.out);
    check(shipped && failed && record().tz_minuteswest == sydney &&
              std::strstr(why.out, "/etc/default/ktz names no zone: write a line KTZ_ZONE=ZONE there") != nullptr,
          "ktz.service with no zone in /etc/default/ktz fails, saying which file to edit");
    check(systemctl("start", said, sizeof said) == 0 && record_reads(berlin),
          "ktzd.service follows /etc/localtime again");

    const int purged = dpkg("--purge", "ktz");
    pid_t left[4];
    check(purged == 0 && ktzd_processes(left, 4) == 0 && !exists("/lib/systemd/system/ktzd.service") &&
              !exists("/etc/systemd/system/sysinit.target.wants/ktzd.service") && !exists("/etc/default/ktz") &&
              !exists("/usr/sbin/ktzd") && !active("ktzd-nftables.path") &&
              !exists("/etc/systemd/system/paths.target.wants/ktzd-nftables.path"),
          "dpkg --purge stops ktzd and the path unit and leaves nothing of the package");
    check(record().tz_minuteswest == berlin, "purged, the record stays as ktzd last wrote it");
    const char *const poweroff[] = {"/usr/bin/systemctl", "poweroff", nullptr};
    power_off(poweroff);
}
