SUMMARY = "Sets the kernel's timezone record at boot, and follows summer time"
LICENSE = "ISC"
LIC_FILES_CHKSUM = "file://LICENSE;md5=44646fc4ca06cfb1f472d4d5abf08a09"

SRC_URI = "<the address the release tarball is published at>"
SRC_URI[sha256sum] = "6c1dd2d97b9e17b07c9f8889d6ec158f6a093b685867a082b70571d0432f75d1"

inherit cmake bash-completion systemd update-rc.d useradd

# The program that runs at boot: "yes" starts ktzd, which follows the zone's summer time; "no"
# runs ktz set, which writes its standard time once. Set it in local.conf or a bbappend.
KTZ_FOLLOW ?= "no"

# The zone the image starts with, written to /etc/default/ktz as KTZ_ZONE=, where a setup screen
# may change it: a zone of ktz's list (/usr/share/ktz/zones), such as "Europe/Berlin", or a POSIX
# TZ string of it. With KTZ_FOLLOW = "yes", ktzd also takes any POSIX TZ string, and "" follows
# /etc/localtime.
KTZ_ZONE ?= "UTC"

# The units' preset enables the same unit, for images that apply presets.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DKTZ_SYSTEMD_UNIT_DIR=${systemd_system_unitdir} \
                 -DKTZ_SYSUSERS_DIR=${nonarch_libdir}/sysusers.d \
                 -DKTZ_FOLLOW=${@'ON' if d.getVar('KTZ_FOLLOW') == 'yes' else 'OFF'}"
FILES:${PN} += "${datadir}/ktz ${nonarch_libdir}/sysusers.d ${systemd_system_unitdir}"

SYSTEMD_SERVICE:${PN} = "${@'ktzd.service' if d.getVar('KTZ_FOLLOW') == 'yes' else 'ktz.service'}"

INITSCRIPT_NAME = "ktz"
INITSCRIPT_PARAMS = "start 01 S ."

# The user the systemd units run as, made in the image.
USERADD_PACKAGES = "${PN}"
USERADD_PARAM:${PN} = "--system --no-create-home --home-dir / --shell /sbin/nologin --user-group ktz"

do_install:append() {
    install -D -m 0755 ${S}/init/S01ktz ${D}${sysconfdir}/init.d/ktz
    sed -i 's/^FOLLOW=no$/FOLLOW=${KTZ_FOLLOW}/' ${D}${sysconfdir}/init.d/ktz
    install -d ${D}${sysconfdir}/default
    echo 'KTZ_ZONE=${KTZ_ZONE}' >${D}${sysconfdir}/default/ktz
}

# A setup screen's zone is kept across upgrades of the package.
CONFFILES:${PN} += "${sysconfdir}/default/ktz"
