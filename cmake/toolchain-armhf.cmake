# Cross build for Debian armhf with Debian's cross compilers (crossbuild-essential-armhf) and the
# multiarch -dev packages (dpkg --add-architecture armhf). Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_STRIP arm-linux-gnueabihf-strip CACHE FILEPATH "")

# Multiarch: the target's libraries and .pc files live beside the host's under
# /usr/lib/arm-linux-gnueabihf.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# No -L: the multiarch loader and libraries are found on their own; the cross ones under
# /usr/arm-linux-gnueabihf differ in version from the multiarch libc and break pthread_create.
find_program(VELLAMOR_QEMU qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELLAMOR_QEMU})
