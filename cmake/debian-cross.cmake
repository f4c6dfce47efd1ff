# Shared part of the cross toolchains: Debian's cross compilers for VELLAMOR_TRIPLET, the
# target's multiarch libraries beside the host's, and the tests run under VELLAMOR_QEMU_NAME.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${VELLAMOR_TRIPLET})

set(CMAKE_C_COMPILER ${VELLAMOR_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELLAMOR_TRIPLET}-g++)
set(CMAKE_STRIP ${VELLAMOR_TRIPLET}-strip CACHE FILEPATH "")

# Multiarch: the target's libraries and .pc files live beside the host's under
# /usr/lib/<triplet>.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VELLAMOR_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# No -L: the multiarch loader and libraries are found on their own; the cross ones under
# /usr/<triplet> differ in version from the multiarch libc and break pthread_create.
find_program(VELLAMOR_QEMU ${VELLAMOR_QEMU_NAME} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELLAMOR_QEMU})
