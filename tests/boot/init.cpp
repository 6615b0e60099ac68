// The init of the booted guests, static like the programs it runs, as the whole initramfs with
// them: the kernel's command line names the kind of guest (ktz_boot=KIND), each in a file of its
// own, whose checks print a verdict on the console before the guest powers off. Run as
// "/init check" by an init system it handed over to, it checks what that init system did (as
// "/init openwrt", the OpenWrt guest's second stage, it hands over to procd); as
// "/init write-fat PATH", it writes a FAT file for that init system's own units and scripts; as
// /hook, /fail or /hang, it is ktzd's -S PROG.
#include <cstdio>
#include <cstring>

#include "guest.h"

namespace {

// A kind of guest, as the kernel's command line names it (ktz_boot=NAME), and its boot, which
// never returns. The ktz guest, the default, is none of them.
struct guest_kind {
    const char *name;
    void (*boot)();
};

const guest_kind KINDS[] = {
    {"control", control_boot},
    {"ktzd", ktzd_boot},
    {"ktzd-zone-file", zone_file_boot},
    {"ktzd-localtime", localtime_boot},
    {"ktzd-without-time64", without_time64_boot},
    {"runit-ktzd", runit_boot},
    {"s6-ktzd", s6_boot},
    {"openrc-ktzd", openrc_boot},
    {"firewall-ktzd", firewall_boot},
    {"ktzd-fat", fat_shift_boot},
    {"openwrt-ktzd", openwrt_boot},
    {"busybox-init", [] { hand_over("/sbin/init"); }},
    {"busybox-init-ktzd", [] { hand_over("/sbin/init"); }},
    {"buildroot-ktz", [] { hand_over("/sbin/init"); }},
    {"buildroot-ktzd", [] { hand_over("/sbin/init"); }},
    {"busybox-respawn-ktzd",
     [] {
         set_clock(BERLIN_SPRING_2027 - 15);  // a little before the change, for the check to cross it
         hand_over("/sbin/init");
     }},
    {"systemd", [] { hand_over("/lib/systemd/systemd"); }},
    {"systemd-ktzd",
     [] {
         check(load_modules("firewall"), "the firewall's modules loaded, for nftables.service");
         hand_over("/lib/systemd/systemd");
     }},
    {"debian-package-ktzd", [] { hand_over("/lib/systemd/systemd"); }},
};

}  // namespace

int main(int argc, char *argv[])
{
    // Run by ktzd as -S PROG, by one of its other names.
    const char *name = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
    if (name != nullptr &&
        (std::strcmp(name, "/hook") == 0 || std::strcmp(name, "/fail") == 0 || std::strcmp(name, "/hang") == 0))
        return hook_main(name + 1, argc > 1 ? argv[1] : "");
    if (argc == 3 && std::strcmp(argv[1], "write-fat") == 0)
        return write_fat(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "openwrt") == 0)
        openwrt_hand_over();
    if (argc == 2 && std::strcmp(argv[1], "check") == 0) {
        if (booted_with("ktz_boot=busybox-respawn-ktzd"))
            busybox_respawn_check();
        if (booted_with("ktz_boot=openwrt-ktzd"))
            openwrt_check();
        if (booted_with("ktz_boot=debian-package-ktzd"))
            debian_package_check();
        init_system_check();
    }

    const struct timezone boot = start();
    for (const guest_kind &k : KINDS) {
        char word[64];
        std::snprintf(word, sizeof word, "ktz_boot=%s", k.name);
        if (booted_with(word))
            k.boot();
    }
    ktz_boot(boot);
}
