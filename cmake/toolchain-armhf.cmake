# Cross build for Debian armhf with Debian's cross compilers (crossbuild-essential-armhf) and the
# multiarch -dev packages (dpkg --add-architecture armhf). Tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VELLAMOR_TRIPLET arm-linux-gnueabihf)
set(VELLAMOR_QEMU_NAME qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
