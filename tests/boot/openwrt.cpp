// The OpenWrt guest: OpenWrt's own userspace, procd as process 1, ubusd and its ACLs, ujail, uci and
// fw4, running the ktz package as a router runs it. This init copies the root into a tmpfs and
// hands over to procd's init, which runs the package's /etc/init.d/ktzd at boot; the check, a
// service of procd's started last, then looks at what procd, ujail, ubusd and fw4 did.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "c_library_zone.h"
#include "guest.h"
#include "raw_record.h"

namespace {

const char KTZD_USER[] = "100";  // ktz's ID in the guest's /etc/passwd

// The window of the nft rule that fw4 wrote for the firewall's rule of 03:00 to 03:59, as the
// kernel holds it, in UTC, into `window`: "..."-"...", or "" where nft shows none.
void meta_hour(char *window, size_t size)
{
    const char *const ruleset[] = {"ruleset", nullptr};
    nft_meta_hour(ruleset, window, size);
}

// Whether process `pid` was started with `zone` its last argument.
bool follows(pid_t pid, const char *zone)
{
    char path[64], line[512] = {};
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    const char *last = line;
    for (ssize_t i = 0; i + 1 < n; ++i)
        if (line[i] == '\0')
            last = line + i + 1;
    return n > 0 && std::strcmp(last, zone) == 0;
}

// The one ktzd, once procd has started one other than `not_this`, for `zone` where one is named,
// asleep, within `seconds`: its ID, or 0.
pid_t started_follower(pid_t not_this, int seconds, const char *zone = nullptr)
{
    for (int i = 0; i < seconds * 10; ++i) {
        const pid_t pid = the_follower();
        if (pid > 0 && pid != not_this && (zone == nullptr || follows(pid, zone)) && asleep_soon(pid))
            return pid;
        sleep_for_ms(100);
    }
    return 0;
}

// Runs shell command `command` as the settings screen's and the router's scripts run: 0, or its status.
int shell(const char *command)
{
    const char *const argv[] = {"/bin/sh", "-c", command, nullptr};
    const result r = run_argv(argv);
    if (r.status != 0)
        std::printf("ktz-boot: [%s] ended with %d: %s%s\n", command, r.status, r.out, r.err);
    return r.status;
}

// The parent of process `pid`, and the program it runs into `program` (ujail names itself after
// its jail).
pid_t parent_of(pid_t pid, char *program, size_t size)
{
    char field[32];
    status_field(pid, "PPid", field, sizeof field);
    const pid_t parent = static_cast<pid_t>(std::atoi(field));
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(parent));
    const ssize_t n = readlink(path, program, size - 1);
    program[n > 0 ? n : 0] = '\0';
    return parent;
}

// Whether the log holds `text`, within ten seconds.
bool logged_soon(const char *text)
{
    for (int i = 0; i < 100; ++i) {
        if (std::strstr(logged(), text) != nullptr)
            return true;
        sleep_for_ms(100);
    }
    return false;
}

// Whether file `path` holds `text` (alone, where `whole`), within two seconds.
bool file_reads(const char *path, const char *text, bool whole = true)
{
    char held[512] = {};
    for (int i = 0; i < 20; ++i) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        held[0] = '\0';
        if (fd >= 0)
            slurp(fd, held, sizeof held);
        if (whole ? std::strcmp(held, text) == 0 : std::strstr(held, text) != nullptr)
            return true;
        sleep_for_ms(100);
    }
    std::printf("ktz-boot: %s holds [%s], not [%s]\n", path, held, text);
    return false;
}

// The window in UTC of the rule of 03:00 to 03:59 local, where the offset in force is
// `minutes` west, as nft shows it: "HH:00"-"HH:59:59".
void utc_window(int minutes, char *window, size_t size)
{
    const int hour = ((3 * 60 + minutes) / 60 % 24 + 24) % 24;
    std::snprintf(window, size, "\"%02d:00\"-\"%02d:59:59\"", hour, hour);
}

// Whether fw4's rule, within ten seconds, holds the window of the offset `minutes` west.
bool meta_hour_at(int minutes, char *window, size_t size)
{
    char expected[64];
    utc_window(minutes, expected, sizeof expected);
    for (int i = 0; i < 100; ++i) {
        meta_hour(window, size);
        if (std::strcmp(window, expected) == 0)
            return true;
        sleep_for_ms(100);
    }
    std::printf("ktz-boot: fw4's meta hour %s, not %s\n", window, expected);
    return false;
}

// The settings screen's save: the uci commands `set`, the commit, and reload_config, which tells
// procd what changed, for which it reloads the services whose triggers name it.
int save_settings(const char *set)
{
    char command[512];
    std::snprintf(command, sizeof command, "%s && uci commit system && reload_config", set);
    return shell(command);
}

// Whether the follower `pid`, under `parent`, runs as ktz with CAP_SYS_TIME alone, effective and
// permitted, none ambient, and no_new_privs; each shown.
bool jailed_as_ktz(pid_t pid, const char *parent_expected, const char *grandparent_expected)
{
    char parent[64] = {}, grandparent[64] = {};
    const pid_t up = pid > 0 ? parent_of(pid, parent, sizeof parent) : 0;
    if (up > 0)
        parent_of(up, grandparent, sizeof grandparent);
    char uid[64] = {}, eff[32] = {}, prm[32] = {}, amb[32] = {}, nnp[8] = {};
    if (pid > 0) {
        status_field(pid, "Uid", uid, sizeof uid);
        status_field(pid, "CapEff", eff, sizeof eff);
        status_field(pid, "CapPrm", prm, sizeof prm);
        status_field(pid, "CapAmb", amb, sizeof amb);
        status_field(pid, "NoNewPrivs", nnp, sizeof nnp);
    }
    std::printf("ktz-boot: ktzd %d, child of %s, child of %s; Uid %s, CapEff %s, CapPrm %s, CapAmb %s, NoNewPrivs %s\n",
                static_cast<int>(pid), parent, grandparent, uid, eff, prm, amb, nnp);
    return pid > 0 && std::strcmp(parent, parent_expected) == 0 &&
           (grandparent_expected == nullptr || std::strcmp(grandparent, grandparent_expected) == 0) &&
           std::strncmp(uid, KTZD_USER, std::strlen(KTZD_USER)) == 0 && std::strcmp(eff, "0000000002000000") == 0 &&
           std::strcmp(prm, "0000000002000000") == 0 && std::strcmp(amb, "0000000000000000") == 0 &&
           std::strcmp(nnp, "1") == 0;
}

// Started at boot by procd, from /etc/init.d/ktzd, jailed, as ktz with CAP_SYS_TIME alone; after
// kill -9, started again within procd's respawn time, the record right throughout, its time in
// `respawn_s`. The follower, or 0.
pid_t check_started(int minutes, double *respawn_s)
{
    const pid_t follower = started_follower(0, 30);
    check(jailed_as_ktz(follower, "/usr/sbin/ujail", "/usr/sbin/procd"),
          "procd, process 1, started ktzd at boot from /etc/init.d/ktzd, through ujail, as ktz, CapEff and CapPrm "
          "CAP_SYS_TIME alone, CapAmb 0, NoNewPrivs 1");
    check(record_reads(minutes), "the record holds Europe/Berlin's offset in force");
    sampler s(minutes, minutes);
    s.started();
    const long long killed_at = nanoseconds(CLOCK_MONOTONIC);
    const bool killed = follower > 0 && kill(follower, SIGKILL) == 0;
    const pid_t respawned = started_follower(follower, 30);
    *respawn_s = static_cast<double>(nanoseconds(CLOCK_MONOTONIC) - killed_at) / 1e9;
    s.finish();
    std::printf("ktz-boot: after kill -9, procd started ktzd again in %.1f s\n", *respawn_s);
    check(killed && respawned > 0 && s.strays == 0 && s.changes.load() == 0,
          "after kill -9 procd starts ktzd again, the record right throughout");
    return respawned;
}

// Another zone saved, as the settings screen saves it: procd restarts ktzd for it, and the
// firewall's rule moves with it; a zonename alone, blanks and all, is one argument; neither, no
// ktzd, said in the log; then back, to the offset `minutes` west. The follower, or 0.
pid_t check_settings(pid_t follower, int minutes)
{
    char window[64];
    check(save_settings("uci set system.@system[0].zonename='Asia/Taipei' && "
                        "uci set system.@system[0].timezone='CST-8'") == 0 &&
              (follower = started_follower(follower, 20, "CST-8")) > 0 && record_reads(-480) &&
              meta_hour_at(-480, window, sizeof window),
          "uci set, uci commit system, reload_config: procd restarts ktzd for Asia/Taipei, the record -480, and fw4 "
          "reloaded: the rule of 03:00 local matches 19:00 UTC");
    // /etc/init.d/system, reloaded with it, writes UTC's offset where no timezone is set, and
    // either may write last (docs/boot.md): what ktzd wrote is in its log.
    check(save_settings("uci set system.@system[0].zonename='Asia/Ho Chi Minh' && "
                        "uci delete system.@system[0].timezone") == 0 &&
              (follower = started_follower(follower, 20, "Asia/Ho Chi Minh")) > 0 &&
              logged_soon("tz_minuteswest set to -420, no change to follow"),
          "a zonename alone, with blanks, is ktzd's one argument: Asia/Ho Chi Minh, -420 written");
    bool none = save_settings("uci delete system.@system[0].zonename") == 0 &&
                logged_soon("ktzd: no zone set: system has neither timezone nor zonename; the timezone record is "
                            "left as it is");
    for (int i = 0; i < 100 && the_follower() != 0; ++i)
        sleep_for_ms(100);
    // /etc/init.d/system, reloaded with it, writes UTC's offset, its default.
    pid_t pids[4];
    check(none && ktzd_processes(pids, 4) == 0 && record_reads(0),
          "neither timezone nor zonename: no ktzd, said in the log");
    check(save_settings("uci set system.@system[0].zonename='Europe/Berlin' && "
                        "uci set system.@system[0].timezone='CET-1CEST,M3.5.0,M10.5.0/3'") == 0 &&
              (follower = started_follower(0, 20, "CET-1CEST,M3.5.0,M10.5.0/3")) > 0 && record_reads(minutes) &&
              meta_hour_at(minutes, window, sizeof window),
          "and back to Europe/Berlin, the record and the rule with it");
    return follower;
}

// Across the change: ktzd on time, its hook through ubus to procd's hotplug.ktz, 20-firewall as
// root, fw4 reloading its rule of local hours, which nft converts to UTC anew; the rule's window
// before and after into `before` and `after`.
timing check_change(pid_t follower, char *before, char *after, size_t size)
{
    set_clock(BERLIN_SPRING_2027 - 4);
    record_reads(-60);
    sleep_for_ms(1000);  // the step's own run of the hook, done
    meta_hour(before, size);
    if (follower > 0)
        pin_to_cpu(follower, 0);
    pin_to_cpu(0, 0);
    const timing change = time_change("Europe/Berlin under procd", BERLIN_SPRING_2027, -60, -120);
    for (int i = 0; i < 200 && (meta_hour(after, size), std::strcmp(after, before) == 0); ++i)
        sleep_for_ms(100);
    std::printf("ktz-boot: fw4's meta hour, UTC: %s -> %s\n", before, after);
    check(logged_soon("tz_minuteswest now -120, was -60 (change): reloading the firewall"),
          "ubusd let ktz call hotplug.ktz under the package's ACL, and procd ran 20-firewall as root for the change");
    check(std::strcmp(before, "\"02:00\"-\"02:59:59\"") == 0 && std::strcmp(after, "\"01:00\"-\"01:59:59\"") == 0,
          "fw4 reloaded: the rule of 03:00 to 03:59 local now matches 01:00 UTC, where it matched 02:00");
    return change;
}

// The hook's call as procd's hotplug.ktz hands it on: the event, minutes and zone to each script
// of hotplug.d/ktz as they were, a quote and a backslash too; for the user ktz alone, and for that
// call alone. Then 20-firewall's choice, with a firewall that notes its call.
void check_hotplug()
{
    // procd runs the scripts of one call after another: the change's, then these.
    file_reads("/tmp/noted", "change -120 -60 CET-1CEST,M3.5.0,M10.5.0/3\n", false);
    check(shell(R"(rm -f /tmp/noted && KTZ_MINUTES=-120 KTZ_OLD_MINUTES=-60 KTZ_ZONE='a"b\c' )"
                R"(su -p -s /bin/sh -c '/usr/libexec/ktzd-hotplug change' ktz)") == 0 &&
              file_reads("/tmp/noted", "change -120 -60 a\"b\\c\n"),
          "ktzd-hotplug as ktz: procd's scripts get the event, the minutes and a zone with a quote and a backslash");
    check(shell("su -p -s /bin/sh -c '/usr/libexec/ktzd-hotplug change' nobody") == 252 &&
              shell("su -s /bin/sh -c 'ubus call hotplug.iface call {}' ktz") == 252,
          "ubusd refuses hotplug.ktz to another user, and ktz any other object");
    // A reload at each event, at the start only where the firewall has loaded its rules (not yet
    // at boot), for a rule of hours or of weekdays alone, and none without a rule of time.
    const char *const fw4_at[][3] = {
        {"start", "", "reload\n"},
        {"start", "mv /var/run/fw4.state /tmp/fw4.state", ""},
        {"step", "mv /tmp/fw4.state /var/run/fw4.state", "reload\n"},
        {"mend", "", "reload\n"},
        {"zone", "", "reload\n"},
        {"change",
         "uci set firewall.@rule[0].weekdays='Sat Sun' && uci delete firewall.@rule[0].start_time && "
         "uci delete firewall.@rule[0].stop_time && uci commit firewall",
         "reload\n"},
        {"change", "uci delete firewall.@rule[0].weekdays && uci commit firewall", ""},
    };
    bool chose = write_file("/tmp/firewall", "#!/bin/sh\necho \"$*\" >>/tmp/firewall-calls\n", 0755);
    for (const auto &at : fw4_at) {
        char call[512], noted[128];
        std::snprintf(call, sizeof call,
                      "rm -f /tmp/noted /tmp/firewall-calls && touch /tmp/firewall-calls && %s%subus call hotplug.ktz "
                      "call '{\"env\":[\"ACTION=%s\",\"MINUTES=-120\",\"OLD_MINUTES=-60\",\"ZONE=z\","
                      "\"FIREWALL=/tmp/firewall\"]}'",
                      at[1], at[1][0] != '\0' ? " && " : "", at[0]);
        std::snprintf(noted, sizeof noted, "%s -120 -60 z\n", at[0]);
        const bool right =
            shell(call) == 0 && file_reads("/tmp/noted", noted) && file_reads("/tmp/firewall-calls", at[2]);
        if (!right)
            std::printf("ktz-boot: 20-firewall at %s after [%s]: not the firewall's [%s]\n", at[0], at[1], at[2]);
        chose = chose && right;
    }
    const bool restored = shell("uci set firewall.@rule[0].start_time='03:00:00' && "
                                "uci set firewall.@rule[0].stop_time='03:59:59' && uci commit firewall") == 0;
    check(chose && restored,
          "20-firewall reloads the firewall at a change, step, mend or zone, and at the start where it has loaded "
          "its rules, for a rule of hours or of weekdays, and not without one");
}

// Where there is no ujail (an image without procd-ujail), procd starts ktzd as root, and ktzd
// gives up root for ktz itself, CAP_SYS_TIME alone, its hook as before; then jailed again. The
// follower, or 0.
pid_t check_unjailed(pid_t follower)
{
    const bool moved = rename("/usr/sbin/ujail", "/usr/sbin/ujail.away") == 0;
    const bool restarted = moved && shell("/etc/init.d/ktzd restart") == 0;
    follower = started_follower(follower, 20);
    check(restarted && jailed_as_ktz(follower, "/usr/sbin/procd", nullptr),
          "without ujail, procd starts ktzd, which gives up root for ktz: CapEff and CapPrm CAP_SYS_TIME alone, "
          "CapAmb 0, NoNewPrivs 1");
    set_clock(WINTER_2027);
    check(record_reads(-60) && logged_soon("tz_minuteswest now -60, was -120 (step): reloading the firewall"),
          "and its hook reaches hotplug.ktz as before, at a step of the clock");
    const bool back = rename("/usr/sbin/ujail.away", "/usr/sbin/ujail") == 0 && shell("/etc/init.d/ktzd restart") == 0;
    follower = started_follower(follower, 20);
    check(back && jailed_as_ktz(follower, "/usr/sbin/ujail", "/usr/sbin/procd"), "ujail back, ktzd jailed again");
    return follower;
}

// Without the ACL, ubusd refuses the call ("Not found", 252): ktzd keeps the record right, says the
// hook failed, and goes on. ubusd reads the ACLs anew only where one is left: the image's other,
// BusyBox ntpd's, is.
void check_without_acl(pid_t follower)
{
    check(std::remove("/usr/share/acl.d/ktzd.json") == 0 && shell("kill -HUP $(pidof ubusd)") == 0,
          "the package's ACL removed, ubusd told to read the ACLs anew");
    sleep_for_ms(500);
    set_clock(BERLIN_SPRING_2027 + 3600);
    check(record_reads(-120) && logged_soon("ktzd-hotplug ended with status 252") && the_follower() == follower,
          "without the ACL the call is refused (252): the record right, the hook's failure said, ktzd goes on");
}

// stop leaves no ktzd; disable keeps it from the next boot.
void check_stopped()
{
    const bool stopped = shell("/etc/init.d/ktzd stop") == 0;
    bool none = false;
    for (int i = 0; i < 100 && !none; ++i) {
        pid_t pids[4];
        none = ktzd_processes(pids, 4) == 0;
        sleep_for_ms(100);
    }
    struct stat st {};
    const bool disabled = shell("/etc/init.d/ktzd disable") == 0 && lstat("/etc/rc.d/S11ktzd", &st) != 0;
    check(stopped && none && disabled, "/etc/init.d/ktzd stop leaves no ktzd; disable removes it from the boot");
}

}  // namespace

// The first stage: the root copied into a tmpfs, made the root, and this init run again there, as
// "/init openwrt", where it hands over to procd's init.
[[noreturn]] void openwrt_boot()
{
    mkdir("/new", 0755);
    bool copied = mount("tmpfs", "/new", "tmpfs", 0, "mode=0755") == 0;
    for (const char *top : {"/bin", "/etc", "/init", "/lib", "/lib64", "/modules", "/sbin", "/tmp", "/usr", "/var",
                            "/hook", "/fat.img", "/ktz", "/ktzd"}) {
        struct stat st {};
        if (lstat(top, &st) != 0)
            continue;
        const char *const cp[] = {"/usr/bin/busybox", "cp", "-a", top, "/new/", nullptr};
        copied = run_argv(cp).status == 0 && copied;
    }
    for (const char *dir : {"/new/proc", "/new/sys", "/new/dev"})
        mkdir(dir, 0755);
    check(copied, "the root copied into a tmpfs, which ujail can pivot from");
    std::fflush(stdout);
    umount2("/proc", MNT_DETACH);
    umount2("/dev", MNT_DETACH);
    if (chdir("/new") == 0 && mount(".", "/", nullptr, MS_MOVE, nullptr) == 0 && chroot(".") == 0 && chdir("/") == 0) {
        const char *const again[] = {"/init", "openwrt", nullptr};
        execv(again[0], const_cast<char *const *>(again));
    }
    check(false, "the tmpfs made the root");
    power_off();
}

// The second stage: procd's init as process 1, with the modules that an image's kmod-nft packages
// would have kmodloader load.
[[noreturn]] void openwrt_hand_over()
{
    check(load_modules("fw4"), "the firewall's modules loaded, for fw4");
    hand_over("/sbin/init");
}

// The check, run by procd as /etc/init.d/ktzcheck's instance, last of the boot.
[[noreturn]] void openwrt_check()
{
    to_console();
    std::printf("\nktz-boot: check\n");
    check(open_syslog(), "a syslog on /dev/log, where procd's log of its services and logger write");
    const int minutes = c_library_zone(BERLIN).west(time(nullptr)) / 60;
    double respawn_s = 0;
    pid_t follower = check_started(minutes, &respawn_s);
    follower = check_settings(follower, minutes);
    char before[64] = {}, after[64] = {};
    const timing change = check_change(follower, before, after, sizeof before);
    check_hotplug();
    follower = check_unjailed(follower);
    check_without_acl(follower);
    check_stopped();
    char text[64];
    std::printf("ktz-boot: timing change %s, respawned in %.1f s, meta hour %s -> %s UTC, without the ACL 252\n",
                timing_text(change, text, sizeof text), respawn_s, before, after);
    power_off();
}
