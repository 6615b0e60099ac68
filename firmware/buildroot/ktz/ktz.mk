################################################################################
#
# ktz
#
################################################################################

KTZ_VERSION = 1.0.0
KTZ_SITE = <the address the release tarball is published at>
KTZ_LICENSE = ISC
KTZ_LICENSE_FILES = LICENSE
# Under systemd, Buildroot applies every preset to the image (systemctl preset-all): the units'
# preset enables the unit chosen (KTZ_FOLLOW) and no other of ktz's.
KTZ_CONF_OPTS = -DBUILD_TESTING=OFF -DKTZ_SYSTEMD_UNIT=$(if $(BR2_INIT_SYSTEMD),ON,OFF) \
	-DKTZ_FOLLOW=$(if $(BR2_PACKAGE_KTZ_FOLLOW),ON,OFF)

# The program that runs at boot: ktzd to follow summer time, ktz set for standard time.
KTZ_FOLLOW = $(if $(BR2_PACKAGE_KTZ_FOLLOW),yes,no)

# The user the systemd units run as, made in the image: a read-only root file system leaves
# systemd-sysusers nothing to write to.
ifeq ($(BR2_INIT_SYSTEMD),y)
define KTZ_USERS
	ktz -1 ktz -1 * - - - Kernel timezone record
endef
endif

# The zone the image starts with (docs/boot.md). ktz set needs one of its list: another fails
# the build rather than the boot.
KTZ_ZONE = $(call qstrip,$(BR2_PACKAGE_KTZ_ZONE))
ifeq ($(BR2_PACKAGE_KTZ_FOLLOW),)
define KTZ_CHECK_ZONE
	cut -f1,2 $(TARGET_DIR)/usr/share/ktz/zones | tr '\t' '\n' | grep -qxF -e '$(KTZ_ZONE)' || \
		{ echo "BR2_PACKAGE_KTZ_ZONE: '$(KTZ_ZONE)' is no zone of ktz's list, usr/share/ktz/zones" >&2; exit 1; }
endef
endif
define KTZ_INSTALL_ZONE_FILE
	$(KTZ_CHECK_ZONE)
	mkdir -p $(TARGET_DIR)/etc/default
	echo 'KTZ_ZONE=$(KTZ_ZONE)' >$(TARGET_DIR)/etc/default/ktz
endef
KTZ_POST_INSTALL_TARGET_HOOKS += KTZ_INSTALL_ZONE_FILE

# BusyBox init: rcS runs S01ktz first, before later scripts mount anything.
define KTZ_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(@D)/init/S01ktz $(TARGET_DIR)/etc/init.d/S01ktz
	$(SED) 's/^FOLLOW=no$$/FOLLOW=$(KTZ_FOLLOW)/' $(TARGET_DIR)/etc/init.d/S01ktz
endef

$(eval $(cmake-package))
