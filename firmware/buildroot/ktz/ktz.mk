################################################################################
#
# ktz
#
################################################################################

KTZ_VERSION = 1.0.0
KTZ_SITE = <the address the release tarball is published at>
KTZ_LICENSE = ISC
KTZ_LICENSE_FILES = LICENSE
KTZ_CONF_OPTS = -DBUILD_TESTING=OFF -DKTZ_SYSTEMD_UNIT=$(if $(BR2_INIT_SYSTEMD),ON,OFF)

# The program that runs at boot: ktzd to follow summer time, ktz set for standard time.
KTZ_FOLLOW = $(if $(BR2_PACKAGE_KTZ_FOLLOW),yes,no)
KTZ_UNIT = $(if $(BR2_PACKAGE_KTZ_FOLLOW),ktzd,ktz).service

# The user the systemd units run as, made in the image: a read-only root file system leaves
# systemd-sysusers nothing to write to.
ifeq ($(BR2_INIT_SYSTEMD),y)
define KTZ_USERS
	ktz -1 ktz -1 * - - - Kernel timezone record
endef
endif

# BusyBox init: rcS runs S01ktz first, before later scripts mount anything.
define KTZ_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(@D)/init/S01ktz $(TARGET_DIR)/etc/init.d/S01ktz
	$(SED) 's/^FOLLOW=no$$/FOLLOW=$(KTZ_FOLLOW)/' $(TARGET_DIR)/etc/init.d/S01ktz
endef

# systemd: the install puts both units in usr/lib/systemd/system; the one chosen is enabled here
# as "systemctl enable" would, for images that apply no presets.
define KTZ_INSTALL_INIT_SYSTEMD
	mkdir -p $(TARGET_DIR)/usr/lib/systemd/system/sysinit.target.wants
	ln -sf ../$(KTZ_UNIT) $(TARGET_DIR)/usr/lib/systemd/system/sysinit.target.wants/$(KTZ_UNIT)
endef

$(eval $(cmake-package))
