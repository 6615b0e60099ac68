// The firewall guest: the record's second reader, the firewall's time rules, with Debian's own
// iptables (legacy and nft) and nft in the guest, and ktzd started as an init script starts it.
// UDP packets to a local port are counted by rules that only summer time's local hour or day can
// match, by an always-matching control, and by the forms that do not read the record, across
// Europe/Berlin's change of 2027-03-28, across a step of the clock, and with the record held at
// winter's -60 by hand, which shows that the check can fail. ktzd runs a program at each change
// (-S /hook, this init by another name), as a root side reloads nft's meta hour rules, as fw4's
// reload does; then programs that hang, fail or are missing, which leave the change on time.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "guest.h"
#include "raw_record.h"

namespace {

constexpr int PORT = 5001;

// The rules, each counting UDP packets to PORT alone (a chain's counter would also count the
// ICMP replies): in each of the two iptables, the window of 03:00 to 03:59 in the kernel's zone,
// the same window without --kerneltz, and the control. 03:00 local exists on 2027-03-28 only
// after the change to summer time.
const char *const IPTABLES[] = {"/usr/sbin/iptables-legacy", "/usr/sbin/iptables-nft"};
const char *const TIME_RULE[] = {"-m", "time", "--timestart", "03:00", "--timestop", "03:59"};

// nft's own rules: Sunday by meta day, the same window by meta hour, and the control.
const char NFT_RULES[] = "table inet ktz {\n"
                         "  chain out {\n"
                         "    type filter hook output priority 0;\n"
                         "    udp dport 5001 meta day \"Sunday\" counter\n"
                         "    udp dport 5001 meta hour \"03:00\"-\"03:59\" counter\n"
                         "    udp dport 5001 counter\n"
                         "  }\n"
                         "}\n";

// meta hour again, in a table that is loaded anew at each change of the record, as fw4 reloads
// its rules, with the zone in nft's TZ, as the process that loads it has it on a device.
const char HOURLY_RULES[] = "table ip hourly {\n"
                            "  chain out {\n"
                            "    type filter hook output priority 0;\n"
                            "    udp dport 5001 meta hour \"03:00\"-\"03:59\" counter\n"
                            "  }\n"
                            "}\n";

// The counts, in the order of the rules.
struct counts {
    long legacy_kerneltz, legacy_utc, legacy_control;
    long nft_kerneltz, nft_utc, nft_control;
    long meta_day, meta_hour, nft_own_control;
    long reloaded_kerneltz;
    long hourly;
};

// Runs a command, quietly, saying it where it fails: whether it succeeded.
bool run_quietly(const char *const *argv, result *r = nullptr)
{
    result here = run_argv(argv);
    if (here.status != 0) {
        std::printf("ktz-boot: %s %s: status %d, said [%s%s]\n", argv[0], argv[1], here.status, here.out, here.err);
    }
    if (r != nullptr)
        *r = here;
    return here.status == 0;
}

// The packet counts of a chain's rules, in order, from a listing's lines: for iptables, the first
// number of each rule's line; for nft, the number after "counter packets".
int parse_counts(const char *listing, bool nft, long *out, int most)
{
    int n = 0;
    for (const char *line = listing; *line != '\0' && n < most;) {
        const char *end = std::strchr(line, '\n');
        const size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
        char text[512];
        std::snprintf(text, sizeof text, "%.*s", static_cast<int>(length), line);
        if (nft) {
            const char *at = std::strstr(text, "counter packets ");
            if (at != nullptr)
                out[n++] = std::atol(at + 16);
        } else {
            long pkts = 0;
            if (std::sscanf(text, " %ld", &pkts) == 1 && std::strstr(text, "dpt:5001") != nullptr)
                out[n++] = pkts;
        }
        line = end != nullptr ? end + 1 : line + length;
    }
    return n;
}

bool read_counts(counts *c)
{
    long values[10] = {};
    result r;
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        const char *const list[] = {IPTABLES[i], "-L", "OUTPUT", "-n", "-v", "-x", nullptr};
        ok = run_quietly(list, &r) && parse_counts(r.out, false, values + 3 * i, 3) == 3 && ok;
    }
    const char *const own[] = {"/usr/sbin/nft", "list", "table", "inet", "ktz", nullptr};
    ok = run_quietly(own, &r) && parse_counts(r.out, true, values + 6, 3) == 3 && ok;
    const char *const reloaded[] = {"/usr/sbin/nft", "list", "table", "ip", "reloaded", nullptr};
    ok = run_quietly(reloaded, &r) && parse_counts(r.out, true, values + 9, 1) == 1 && ok;
    long hourly = 0;
    const char *const hourly_list[] = {"/usr/sbin/nft", "list", "table", "ip", "hourly", nullptr};
    ok = run_quietly(hourly_list, &r) && parse_counts(r.out, true, &hourly, 1) == 1 && ok;
    *c = {values[0], values[1], values[2], values[3], values[4], values[5],
          values[6], values[7], values[8], values[9], hourly};
    return ok;
}

counts operator-(const counts &a, const counts &b)
{
    return {a.legacy_kerneltz - b.legacy_kerneltz,
            a.legacy_utc - b.legacy_utc,
            a.legacy_control - b.legacy_control,
            a.nft_kerneltz - b.nft_kerneltz,
            a.nft_utc - b.nft_utc,
            a.nft_control - b.nft_control,
            a.meta_day - b.meta_day,
            a.meta_hour - b.meta_hour,
            a.nft_own_control - b.nft_own_control,
            a.reloaded_kerneltz - b.reloaded_kerneltz,
            a.hourly - b.hourly};
}

// The table of meta hour loaded anew, by nft with TZ the zone's, as it is at this moment.
bool load_hourly()
{
    setenv("TZ", BERLIN, 1);
    const char *const drop[] = {"/usr/sbin/nft", "delete", "table", "ip", "hourly", nullptr};
    run_argv(drop);
    const char *const load[] = {"/usr/sbin/nft", "-f", "/run/hourly.nft", nullptr};
    const bool ok = write_file("/run/hourly.nft", HOURLY_RULES) && run_quietly(load);
    unsetenv("TZ");
    return ok;
}

const char HOOKS[] = "/run/hooks";  // what /hook was told and held, a line a run

// Waits up to five seconds for the hook to have run `runs` times: its lines.
const char *await_hooks(int runs, char *text, size_t size)
{
    for (int i = 0; i < 500; ++i) {
        const int fd = open(HOOKS, O_RDONLY | O_CLOEXEC);
        text[0] = '\0';
        if (fd >= 0)
            slurp(fd, text, size);
        int lines = 0;
        for (const char *c = text; *c != '\0'; ++c)
            lines += *c == '\n' ? 1 : 0;
        if (lines >= runs)
            break;
        sleep_for_ms(10);
    }
    return text;
}

// Sends five UDP packets to PORT on the loopback, and gives what each rule counted of them.
counts send_five(bool *ok)
{
    counts before{}, after{};
    *ok = read_counts(&before) && *ok;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sent = 0;
    for (int i = 0; i < 5; ++i)
        sent += sendto(s, "ktz", 3, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 3 ? 1 : 0;
    close(s);
    *ok = sent == 5 && read_counts(&after) && *ok;
    return after - before;
}

void say(const char *phase, const counts &c)
{
    std::printf("ktz-boot: %s, record %d: legacy %ld/%ld/%ld, iptables-nft %ld/%ld/%ld, meta day %ld, meta hour %ld, "
                "nft control %ld, reloaded %ld, hourly %ld\n",
                phase, record().tz_minuteswest, c.legacy_kerneltz, c.legacy_utc, c.legacy_control, c.nft_kerneltz,
                c.nft_utc, c.nft_control, c.meta_day, c.meta_hour, c.nft_own_control, c.reloaded_kerneltz, c.hourly);
}

// The loopback up, which the guest's kernel leaves down.
bool loopback_up()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && ((ifr.ifr_flags |= IFF_UP), true) &&
                    ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0)
        close(s);
    return up;
}

// The rules loaded: iptables' two kinds, nft's own, and iptables-nft's table as nft lists it,
// loaded back by nft into a table of its own, as a saved ruleset would be.
bool load_rules()
{
    bool ok = true;
    for (const char *iptables : IPTABLES) {
        for (int kind = 0; kind < 3; ++kind) {
            const char *argv[16] = {iptables, "-A", "OUTPUT", "-p", "udp", "--dport", "5001"};
            int n = 7;
            if (kind < 2) {
                for (const char *word : TIME_RULE)
                    argv[n++] = word;
            }
            if (kind == 0)
                argv[n++] = "--kerneltz";
            argv[n] = nullptr;
            ok = run_quietly(argv) && ok;
        }
    }
    ok = write_file("/run/ktz.nft", NFT_RULES) && ok;
    const char *const own[] = {"/usr/sbin/nft", "-f", "/run/ktz.nft", nullptr};
    ok = run_quietly(own) && ok;
    // As nft lists iptables-nft's rule with --kerneltz, renamed, only that rule kept.
    result listed;
    const char *const list[] = {"/usr/sbin/nft", "list", "chain", "ip", "filter", "OUTPUT", nullptr};
    ok = run_quietly(list, &listed) && ok;
    const char *line = std::strstr(listed.out, "udp dport 5001");
    const size_t length = line != nullptr ? std::strcspn(line, "\n") : 0;
    std::printf("ktz-boot: nft lists iptables-nft's --kerneltz rule as: %.*s\n", static_cast<int>(length),
                line != nullptr ? line : "(nothing)");
    char reloaded[1024];
    std::snprintf(reloaded, sizeof reloaded,
                  "table ip reloaded {\n  chain out {\n    type filter hook output priority 0;\n    %.*s\n  }\n}\n",
                  static_cast<int>(length), line != nullptr ? line : "");
    ok = line != nullptr && write_file("/run/reloaded.nft", reloaded) && ok;
    const char *const load[] = {"/usr/sbin/nft", "-f", "/run/reloaded.nft", nullptr};
    ok = run_quietly(load) && ok;
    return ok;
}

// Saturdays at 22:30 UTC, in Europe/Berlin's winter and summer: 23:30 Saturday at -60, but
// 00:30 Sunday at -120.
constexpr long long SATURDAY_WINTER = 1800138600;  // 2027-01-16 22:30:00 UTC
constexpr long long SATURDAY_SUMMER = 1814049000;  // 2027-06-26 22:30:00 UTC

// ktzd -S PROG across the change, for PROGs that fail, are missing and hang: each time the change
// is written on time against the reference; the one that hangs, the last, is killed after a
// minute, said, and the follower goes on, following a step. The worst of the timings.
timing hooks_that_go_wrong()
{
    timing worst;
    for (const char *prog : {"/fail", "/nowhere", "/hang"}) {
        set_clock(BERLIN_SPRING_2027 - 2);
        const struct timezone winter = {-60, 0};
        raw_write_record(&winter);
        const char *const ktzd[] = {"/ktzd", "-S", prog, "Europe/Berlin", nullptr};
        const result started = run_argv(ktzd, false, true);
        const pid_t follower = follower_of_init();
        pin_to_cpu(follower, 0);
        char what[96];
        std::snprintf(what, sizeof what, "-S %s", prog);
        check(started.status == 0 && follower > 0, what);
        const timing t = time_change(what, BERLIN_SPRING_2027, -60, -120);
        worst = worst.ktzd_ms < 0 ? t : worse(worst, t);
        if (std::strcmp(prog, "/hang") != 0) {
            end_follower(follower, what, started.follower_err);
            continue;
        }
        // A minute after it started, and a little more; said to syslog, as an error, the follower
        // being in the background and its caller gone.
        sleep_for_ms(62000);
        char killed[96];
        std::snprintf(killed, sizeof killed, "<27>ktzd[%d]: /hang still ran after 60 s: killed\n",
                      static_cast<int>(follower));
        std::printf("ktz-boot: the follower whose PROG hangs logged [%s]\n", logged());
        check(std::strstr(logged(), killed) != nullptr, "a PROG still running after a minute is killed, and said");
        check(waitpid(follower, nullptr, WNOHANG) == 0, "and the follower goes on");
        worst = worse(worst, step_to(WINTER_2027, -60, -120));
        end_follower(follower, what, started.follower_err);
    }
    return worst;
}

}  // namespace

[[noreturn]] void firewall_boot()
{
    pin_to_cpu(0, 0);
    mkdir("/run", 0755);
    check(open_syslog(), "a syslog on /dev/log, for what a follower says once its caller has returned");
    check(load_modules("firewall"), "the firewall's modules loaded");
    check(loopback_up(), "the loopback is up");
    check(load_rules(), "the rules loaded, by iptables-legacy, iptables-nft and nft");

    // ktzd started as an init script starts it, a little before the change, its hook noting each
    // run where ktzd's user, which is not root, may write; the hourly rules loaded in winter.
    set_clock(BERLIN_SPRING_2027 - 5);
    check(load_hourly(), "the hourly rule loaded with the zone in TZ");
    check(write_file(HOOKS, "", 0666) && chmod(HOOKS, 0666) == 0, "the hook's notes may be written");
    const char *const ktzd[] = {"/ktzd", "-S", "/hook", "Europe/Berlin", nullptr};
    const result started = run_argv(ktzd, false, true);
    check(started.status == 0 && record().tz_minuteswest == -60, "ktzd started, -60 written");
    const pid_t follower = follower_of_init();

    bool ok = true;
    const counts before = send_five(&ok);
    say("before the change", before);
    sleep_until((BERLIN_SPRING_2027 + 1) * SECOND);
    check(record_reads(-120), "ktzd followed the change");
    const counts after = send_five(&ok);
    say("after the change", after);
    // The root side, as procd's hotplug.ktz or ktzd-nftables.path: at the hook's run for the
    // change, the rules loaded anew.
    char hooks[2048];
    await_hooks(2, hooks, sizeof hooks);
    check(load_hourly(), "at the hook's run for the change, the hourly rule loaded anew");
    const counts reloaded = send_five(&ok);
    say("after the reload", reloaded);
    const char told[] = "start -60 0 CET-1CEST,M3.5.0,M10.5.0/3 uid 65534 CapEff 0000000000000000 CapPrm "
                        "0000000000000000 CapAmb 0000000000000000\n"
                        "change -120 -60 CET-1CEST,M3.5.0,M10.5.0/3 uid 65534 CapEff 0000000000000000 CapPrm "
                        "0000000000000000 CapAmb 0000000000000000\n";
    std::printf("ktz-boot: the hook was told and held [%s]\n", hooks);
    check(std::strcmp(hooks, told) == 0,
          "-S: the hook runs at the start and at the change, told the event, the minutes and the zone, as "
          "ktzd's user with no capability");

    // meta day across a step that ktzd follows.
    set_clock(SATURDAY_WINTER);
    check(record_reads(-60), "ktzd followed the step to a winter Saturday");
    const counts winter_saturday = send_five(&ok);
    say("Saturday 22:30 UTC in winter", winter_saturday);
    set_clock(SATURDAY_SUMMER);
    check(record_reads(-120), "ktzd followed the step to a summer Saturday");
    const counts summer_saturday = send_five(&ok);
    say("Saturday 22:30 UTC in summer", summer_saturday);
    // Each step is a step to the hook, the one forward past the change's armed instant too; a
    // second more, for any further run they would bring.
    sleep_for_ms(1000);
    static char stepped[16384];  // 104 runs of 120 bytes
    await_hooks(4, stepped, sizeof stepped);
    const size_t told_length = std::strlen(told);
    const char *steps = std::strncmp(stepped, told, told_length) == 0 ? stepped + told_length : "";
    const char *second = std::strchr(steps, '\n');
    const char *end = second != nullptr ? std::strchr(second + 1, '\n') : nullptr;
    std::printf("ktz-boot: the steps brought the hook [%s]\n", steps);
    check(std::strncmp(steps, "step -60 -120 ", 14) == 0 && second != nullptr &&
              std::strncmp(second + 1, "step -120 -60 ", 14) == 0 && end != nullptr && end[1] == '\0',
          "-S: two steps, back to winter and forward past the change, are two runs of step");
    // Steps forward past the armed instant, from winter to summer and back, fifty times, ktzd on
    // a CPU of its own: the kernel fires the expired timer on that CPU before it marks it
    // cancelled, and a read between the two finds it expired (seen: 5 of 500 such steps taken for
    // a change on x86_64). Each run awaited, so that none is folded into the next.
    constexpr int ROUNDS = 50;
    pin_to_cpu(follower, last_cpu());
    int runs = 4;
    for (int i = 0; i < ROUNDS; ++i) {
        for (const long long t : {SATURDAY_WINTER, SATURDAY_SUMMER}) {
            set_clock(t);
            await_hooks(++runs, stepped, sizeof stepped);
        }
    }
    int changes = 0, steps_run = 0;
    for (const char *line = stepped; line != nullptr && *line != '\0';) {
        changes += std::strncmp(line, "change ", 7) == 0 ? 1 : 0;
        steps_run += std::strncmp(line, "step ", 5) == 0 ? 1 : 0;
        line = std::strchr(line, '\n');
        line = line != nullptr ? line + 1 : nullptr;
    }
    std::printf("ktz-boot: %d steps across the change and back brought %d runs of step, %d of change\n", 2 * ROUNDS,
                steps_run - 2, changes - 1);
    // A run that a stall of the guest holds up past the next step is folded into that one's, which
    // keeps the step: every run is one, at least one for each round.
    check(steps_run - 2 >= ROUNDS && changes == 1,
          "-S: steps forward past the change's instant and back, ktzd on a CPU of its own, are each a run of step");
    pin_to_cpu(follower, 0);

    // The record held at winter's -60 by hand after the change: the time rules count nothing.
    end_follower(follower, "Europe/Berlin", started.follower_err);
    set_clock(BERLIN_SPRING_2027 + 1800);
    const struct timezone winter = {-60, 0};
    check(raw_write_record(&winter) == 0, "the record held at -60 by hand");
    const counts held = send_five(&ok);
    say("held at -60 after the change", held);
    check(ok, "every packet sent and every count read");

    check(before.legacy_control == 5 && before.nft_control == 5 && before.nft_own_control == 5 &&
              after.legacy_control == 5 && after.nft_control == 5 && after.nft_own_control == 5,
          "the controls count every packet");
    check(before.legacy_kerneltz == 0 && after.legacy_kerneltz == 5,
          "iptables-legacy --kerneltz: nothing before the change, every packet after");
    check(before.nft_kerneltz == 0 && after.nft_kerneltz == 5,
          "iptables-nft --kerneltz: nothing before the change, every packet after");
    check(winter_saturday.meta_day == 0 && summer_saturday.meta_day == 5,
          "nft meta day: Saturday at -60, Sunday at -120");
    check(held.legacy_kerneltz == 0 && held.nft_kerneltz == 0 && held.legacy_control == 5,
          "held at -60, the --kerneltz rules count nothing after the change");
    check(before.legacy_utc == 0 && after.legacy_utc == 0 && before.nft_utc == 0 && after.nft_utc == 0,
          "without --kerneltz, the window is UTC's: nothing at 01:00 UTC either side");
    check(before.meta_hour == 0 && after.meta_hour == 0,
          "nft meta hour: the window as nft converted it when it loaded the rule, not the record's");
    check(before.reloaded_kerneltz == 0 && after.reloaded_kerneltz == 0,
          "the --kerneltz rule as nft lists it, loaded back: no longer the record's");
    check(before.hourly == 0 && after.hourly == 0 && reloaded.hourly == 5,
          "nft meta hour loaded anew at the hook's run: nothing before the change, every packet after the reload");
    const timing bad = hooks_that_go_wrong();
    std::printf("ktz-boot: firewall xt_time legacy %ld -> %ld, nft %ld -> %ld, meta day %ld -> %ld, without kerneltz "
                "%ld -> %ld, meta hour %ld -> %ld, meta hour reloaded %ld -> %ld, reloaded %ld -> %ld, held at -60 "
                "%+ld\n",
                before.legacy_kerneltz, after.legacy_kerneltz, before.nft_kerneltz, after.nft_kerneltz,
                winter_saturday.meta_day, summer_saturday.meta_day, before.legacy_utc, after.legacy_utc,
                before.meta_hour, after.meta_hour, before.hourly, reloaded.hourly, before.reloaded_kerneltz,
                after.reloaded_kerneltz, held.legacy_kerneltz + held.nft_kerneltz);
    char text[64];
    std::printf("ktz-boot: timing change with a PROG that goes wrong %s\n", timing_text(bad, text, sizeof text));
    power_off();
}

int hook_main(const char *name, const char *event)
{
    if (std::strcmp(name, "fail") == 0)
        return 1;
    if (std::strcmp(name, "hang") == 0) {
        for (;;)
            pause();
    }
    char uid[64], eff[32], prm[32], amb[32], line[512];
    const pid_t self = getpid();
    status_field(self, "Uid", uid, sizeof uid);
    status_field(self, "CapEff", eff, sizeof eff);
    status_field(self, "CapPrm", prm, sizeof prm);
    status_field(self, "CapAmb", amb, sizeof amb);
    const char *minutes = std::getenv("KTZ_MINUTES");
    const char *old = std::getenv("KTZ_OLD_MINUTES");
    const char *zone = std::getenv("KTZ_ZONE");
    std::snprintf(line, sizeof line, "%s %s %s %s uid %d CapEff %s CapPrm %s CapAmb %s\n", event,
                  minutes != nullptr ? minutes : "-", old != nullptr ? old : "-", zone != nullptr ? zone : "-",
                  std::atoi(uid), eff, prm, amb);
    const int fd = open(HOOKS, O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, line, std::strlen(line)) == static_cast<ssize_t>(std::strlen(line));
    if (fd >= 0)
        close(fd);
    return written ? 0 : 2;
}
