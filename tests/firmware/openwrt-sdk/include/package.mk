# Stand-in of OpenWrt's package.mk: BuildPackage makes the package's install recipe a target,
# run into $(IPKG_ROOT), and prints the package's definition.
define BuildPackage
$(1)-install:
	$$(call Package/$(1)/install,$$(IPKG_ROOT))
$(1)-definition:
	@echo '$$(strip $$(Package/$(1)))'
endef
