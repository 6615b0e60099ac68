// The guests whose init system runs ktz at boot, as integrators wire it: BusyBox init with
// init/S01ktz (also in the images Buildroot itself built), and systemd with the project's units,
// each with ktz set or with ktzd. This init
// hands over to the init system (hand_over); the init system runs "/init check" once it has
// booted, which checks the record, the clock and the FAT file written right after the mount.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "c_library_zone.h"
#include "guest.h"
#include "raw_record.h"

namespace {

// Runs BusyBox init's script with `action`, as an administrator or a setup screen does, on the
// console: the follower it starts keeps standard error, which a pipe would never see end.
int run_script(const char *action)
{
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sh", "sh", "/etc/init.d/S01ktz", action, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The hours of nftables.service's rule of meta hour, in UTC, into `hours`.
void meta_hour(char *hours, size_t size)
{
    const char *const table[] = {"table", "inet", "ktz", nullptr};
    nft_meta_hour(table, hours, size);
}

// A property of ktzd.service, as systemctl shows it.
const char *unit_property(const char *property, char *value, size_t size)
{
    const char *const argv[] = {"/usr/bin/systemctl", "show", "-p", property, "--value", "ktzd.service", nullptr};
    const result r = run_argv(argv);
    std::snprintf(value, size, "%.*s", static_cast<int>(std::strcspn(r.out, "\n")), r.out);
    return value;
}

// ktz set: the record, the clock and the file written right after the mount, read back in UTC.
[[noreturn]] void check_standard_time()
{
    const struct timezone now = record();
    std::printf("ktz-boot: record {%d, %d}\n", now.tz_minuteswest, now.tz_dsttime);
    check(same_record(now, {-480, 0}), "record is {-480, 0}");
    check_clock_unmoved();
    check(synchronised(), "the clock is still synchronised");

    const bool remounted = remount_in_utc();
    const long long fat = fat_offset_minutes("mounted.txt");
    std::printf("ktz-boot: fat %+lld\n", fat);
    check(remounted && fat == 480, "the file written right after the mount: +480 minutes");
    power_off();
}

// ktzd for Europe/Berlin: the offset in force for the guest's date, before the FAT mount; a
// follower that holds CAP_SYS_TIME alone, no_new_privs and, under systemd, the unit's user and
// seccomp filter, else user 65534; and a step across a change followed at once. Then, under
// systemd, the unit restarted when its follower dies, and failed once, not restarted, for a zone
// it does not know; under BusyBox, the script restarting ktzd for the zone a setup screen wrote,
// and stopping it.
[[noreturn]] void check_following(bool systemd)
{
    const time_t now = time(nullptr);
    const int expected = c_library_zone(BERLIN).west(now) / 60;
    const struct timezone found = record();
    std::printf("ktz-boot: record {%d, %d}, Europe/Berlin's offset now %d\n", found.tz_minuteswest, found.tz_dsttime,
                expected);
    check(same_record(found, {expected, 0}), "the record holds Europe/Berlin's offset in force now");
    check_clock_unmoved();

    const bool remounted = remount_in_utc();
    const long long fat = fat_offset_minutes("mounted.txt");
    std::printf("ktz-boot: fat %+lld\n", fat);
    check(remounted && fat == -expected, "the file written right after the mount carries the offset in force");

    // The follower kept to the first CPU, beside this check and the reference, off the sampler's:
    // started by the init system, it may run anywhere, and a CPU that the sampler spins on delays
    // it by the scheduler's share, which a busy host stretches (docs/testing.md).
    const pid_t follower = the_follower();
    pin_to_cpu(0, 0);
    if (follower > 0)
        pin_to_cpu(follower, 0);
    check(follower > 0, "one ktzd follows the zone");
    if (follower <= 0 && systemd) {
        // What systemd knows of it, where its output has no journal to go to.
        const char *const show[] = {"/usr/bin/systemctl",
                                    "show",
                                    "-p",
                                    "ActiveState",
                                    "-p",
                                    "SubState",
                                    "-p",
                                    "Result",
                                    "-p",
                                    "ExecMainCode",
                                    "-p",
                                    "ExecMainStatus",
                                    "-p",
                                    "MainPID",
                                    "ktzd.service",
                                    nullptr};
        std::printf("ktz-boot: no follower; ktzd.service [%s]\n", run_argv(show).out);
    }
    if (follower > 0) {
        check_follower_privileges(follower, "Europe/Berlin", systemd ? -1 : 65534);
        char seccomp[8], uid[64];
        status_field(follower, "Seccomp", seccomp, sizeof seccomp);
        status_field(follower, "Uid", uid, sizeof uid);
        std::printf("ktz-boot: the follower's Seccomp: %s\n", seccomp);
        if (systemd)
            check(std::strcmp(seccomp, "2") == 0 && std::atoi(uid) > 0 && std::atoi(uid) != 65534,
                  "the follower runs as the unit's user, under its seccomp filter");
    }

    // Across the next change: to summer time from winter, or back.
    char hours_before[64] = {};
    if (systemd)
        meta_hour(hours_before, sizeof hours_before);
    const long long to = expected == -60 ? SUMMER_2027 : WINTER_2027;
    const int after = c_library_zone(BERLIN).west(static_cast<time_t>(to)) / 60;
    const timing steps = step_to(to, after, expected);
    char text[64];
    std::printf("ktz-boot: timing steps %s\n", timing_text(steps, text, sizeof text));
    if (systemd) {
        // ktzd's hook noted the step, ktzd-nftables.path started ktzd-nftables.service, which
        // reloaded nftables.service: its rule of meta hour converted at the new offset.
        char hours_after[64] = {};
        for (int i = 0; i < 100 && (meta_hour(hours_after, sizeof hours_after), true) &&
                        std::strcmp(hours_after, hours_before) == 0;
             ++i)
            sleep_for_ms(100);
        std::printf("ktz-boot: firewall nftables.service reloaded by ktzd-nftables.path, meta hour %s -> %s UTC\n",
                    hours_before, hours_after);
        const bool winter_first = expected == -60;
        check(std::strcmp(hours_before, winter_first ? "\"02:00\"-\"02:59\"" : "\"01:00\"-\"01:59\"") == 0 &&
                  std::strcmp(hours_after, winter_first ? "\"01:00\"-\"01:59\"" : "\"02:00\"-\"02:59\"") == 0,
              "nftables.service loaded its rule of meta hour at the offset in force, and reloaded it at the step, "
              "by ktzd-nftables.path");
        // And ktzd-fat.path, enabled beside it, ran ktzd-fat-caches as root for the FAT mounted.
        const char *const fat[] = {"/usr/bin/systemctl",
                                   "show",
                                   "-p",
                                   "Result",
                                   "-p",
                                   "ExecMainStatus",
                                   "-p",
                                   "ExecMainStartTimestampMonotonic",
                                   "ktzd-fat.service",
                                   nullptr};
        result ran{};
        for (int i = 0; i < 100; ++i) {
            ran = run_argv(fat);
            if (std::strstr(ran.out, "ExecMainStartTimestampMonotonic=0\n") == nullptr &&
                std::strstr(ran.out, "ExecMainStartTimestampMonotonic=") != nullptr)
                break;
            sleep_for_ms(100);
        }
        std::printf("ktz-boot: ktzd-fat.service [%s]\n", ran.out);
        check(std::strstr(ran.out, "Result=success\n") != nullptr &&
                  std::strstr(ran.out, "ExecMainStatus=0\n") != nullptr &&
                  std::strstr(ran.out, "ExecMainStartTimestampMonotonic=0\n") == nullptr,
              "at the step, ktzd-fat.path started ktzd-fat.service, which dropped the cached inodes as root");
    }

    if (systemd) {
        // Restart=on-abnormal: a follower killed is started again, for the same zone.
        if (follower > 0)
            kill(follower, SIGKILL);
        // The follower once the unit is active again: its main process, not the caller that starts it.
        pid_t again = 0;
        char state[32], main_pid[16];
        for (int i = 0; i < 50 && (again == 0 || again == follower); ++i) {
            sleep_for_ms(100);
            const bool active = std::strcmp(unit_property("ActiveState", state, sizeof state), "active") == 0;
            again = active ? static_cast<pid_t>(std::atol(unit_property("MainPID", main_pid, sizeof main_pid))) : 0;
        }
        check(follower > 0 && again > 0 && again != follower && record().tz_minuteswest == after,
              "systemd starts ktzd again when it dies, and the record stays right");
        // Killed again with an unknown zone in the file: the restart fails with 255, once.
        char restarts[16], outcome[32];
        check(write_file("/etc/default/ktz", "KTZ_ZONE=Nowhere/Zone\n") && again > 0 && kill(again, SIGKILL) == 0,
              "the zone file names an unknown zone, and ktzd is killed");
        sleep_for_ms(3000);
        std::printf("ktz-boot: ktzd.service: NRestarts %s, ActiveState %s, Result %s\n",
                    unit_property("NRestarts", restarts, sizeof restarts),
                    unit_property("ActiveState", state, sizeof state),
                    unit_property("Result", outcome, sizeof outcome));
        check(std::strcmp(restarts, "2") == 0 && std::strcmp(state, "failed") == 0 &&
                  std::strcmp(outcome, "exit-code") == 0,
              "an unknown zone fails ktzd.service's restart once, not again until systemd's limit");
        // The zone mended and the unit started again, for the shutdown to stop it.
        const char *const reset[] = {"/usr/bin/systemctl", "reset-failed", "ktzd.service", nullptr};
        const char *const start_again[] = {"/usr/bin/systemctl", "start", "ktzd.service", nullptr};
        check(write_file("/etc/default/ktz", "KTZ_ZONE=Europe/Berlin\n") && run_argv(reset).status == 0 &&
                  run_argv(start_again).status == 0 &&
                  std::strcmp(unit_property("ActiveState", state, sizeof state), "active") == 0,
              "the zone mended, ktzd.service starts again");
    } else {
        // A setup screen writes another zone and restarts the script: one follower, of the new zone.
        const bool rewritten = write_file("/etc/default/ktz", "KTZ_ZONE=Australia/Sydney\n");
        const int restarted = run_script("restart");
        const pid_t sydney = the_follower();
        const int sydney_now = c_library_zone(SYDNEY).west(time(nullptr)) / 60;
        std::printf("ktz-boot: after restart: record %d, Australia/Sydney's offset now %d\n", record().tz_minuteswest,
                    sydney_now);
        check(rewritten && restarted == 0 && sydney > 0 && sydney != follower && record().tz_minuteswest == sydney_now,
              "restart after the zone file changed: one ktzd, following the new zone");
        const int stopped = run_script("stop");
        pid_t left[4];
        check(stopped == 0 && ktzd_processes(left, 4) == 0 && record().tz_minuteswest == sydney_now,
              "stop ends ktzd before it returns, the record as it last wrote it");
    }
    // systemd's own shutdown, whose stopping of ktzd.service tests/boot/run reads on the console.
    const char *const poweroff[] = {"/usr/bin/systemctl", "poweroff", nullptr};
    power_off(systemd ? poweroff : nullptr);
}

}  // namespace

[[noreturn]] void init_system_check()
{
    to_console();
    std::printf("\nktz-boot: check\n");
    if (booted_with("ktz_boot=busybox-init-ktzd") || booted_with("ktz_boot=buildroot-ktzd") ||
        booted_with("ktz_boot=systemd-ktzd"))
        check_following(booted_with("ktz_boot=systemd-ktzd"));
    check_standard_time();
}
