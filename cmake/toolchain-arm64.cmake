# Cross build for Debian arm64 with Debian's cross compilers (crossbuild-essential-arm64) and the
# multiarch -dev packages (dpkg --add-architecture arm64). Tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VELLAMOR_TRIPLET aarch64-linux-gnu)
set(VELLAMOR_QEMU_NAME qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
