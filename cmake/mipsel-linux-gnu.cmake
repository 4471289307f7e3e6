# Toolchain for the appliance: 32-bit little-endian MIPS Linux, built with
# Debian's mipsel-linux-gnu cross compilers against a sysroot of Debian's
# mipsel packages (scripts/cross makes it; see cmake/mipsel-sysroot.packages).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
#         -DMIVRA_MIPSEL_SYSROOT=<sysroot> ...
#
# Programs built here run on this machine only through qemu user emulation,
# which CTest and add_custom_command pick up from CMAKE_CROSSCOMPILING_EMULATOR.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

# try_compile projects read this file again without the cache, so the sysroot
# also travels through the environment and the platform variables.
if(NOT MIVRA_MIPSEL_SYSROOT)
    if(DEFINED ENV{MIVRA_MIPSEL_SYSROOT} AND NOT "$ENV{MIVRA_MIPSEL_SYSROOT}" STREQUAL "")
        set(MIVRA_MIPSEL_SYSROOT "$ENV{MIVRA_MIPSEL_SYSROOT}")
    elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
        set(MIVRA_MIPSEL_SYSROOT "$ENV{XDG_CACHE_HOME}/mivra/sysroot-mipsel")
    else()
        set(MIVRA_MIPSEL_SYSROOT "$ENV{HOME}/.cache/mivra/sysroot-mipsel")
    endif()
endif()
set(MIVRA_MIPSEL_SYSROOT "${MIVRA_MIPSEL_SYSROOT}" CACHE PATH "mipsel sysroot (scripts/cross sysroot)")
set(ENV{MIVRA_MIPSEL_SYSROOT} "${MIVRA_MIPSEL_SYSROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIVRA_MIPSEL_SYSROOT)
if(NOT EXISTS "${MIVRA_MIPSEL_SYSROOT}/usr/include/stdio.h")
    message(FATAL_ERROR "no mipsel sysroot at ${MIVRA_MIPSEL_SYSROOT}: run scripts/cross sysroot")
endif()

set(CMAKE_SYSROOT "${MIVRA_MIPSEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The cross linker does not read the sysroot's ld.so.conf, so the libraries
# that shared libraries pull in indirectly are found through -rpath-link.
set(MIVRA_MIPSEL_LINK_FLAGS
    "-Wl,-rpath-link,${CMAKE_SYSROOT}/lib/mipsel-linux-gnu:${CMAKE_SYSROOT}/usr/lib/mipsel-linux-gnu")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " ${MIVRA_MIPSEL_LINK_FLAGS}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " ${MIVRA_MIPSEL_LINK_FLAGS}")
string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " ${MIVRA_MIPSEL_LINK_FLAGS}")

# 32-bit MIPS has no 64-bit atomic instructions: std::atomic<uint64_t> calls
# into libatomic. --as-needed keeps it out of anything that does not use it
# (sigtrace must depend on the C library alone).
set(CMAKE_C_STANDARD_LIBRARIES "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")
set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")

find_program(MIVRA_QEMU_MIPSEL qemu-mipsel-static)
if(NOT MIVRA_QEMU_MIPSEL)
    message(FATAL_ERROR "qemu-mipsel-static not found (scripts/setup installs qemu-user-static)")
endif()
# binfmt is not registered for mipsel here, so every run goes through qemu
# with the sysroot as the library root.
set(CMAKE_CROSSCOMPILING_EMULATOR "${MIVRA_QEMU_MIPSEL};-L;${CMAKE_SYSROOT}")
