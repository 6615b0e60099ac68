# Stand-in of OpenWrt's cmake.mk: the cache options a package adds to its configure command.
CMAKE_OPTIONS:=
cmake-options:
	@echo '$(CMAKE_OPTIONS)'
