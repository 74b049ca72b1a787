# Cross build for s390x: big-endian like the target, run under qemu user-mode
# emulation. Debian's security archive has no s390x builds, so its packages
# cannot be installed beside the host's newer ones: the libraries come
# unpacked into a sysroot (scripts/s390x-sysroot) given as QV_CROSS_SYSROOT.
# The programs run with the sysroot as qemu's "-L" prefix: its loader, libc
# and libstdc++ are links to the cross compiler's own (the ones that linked
# them), and OpenSSL finds its legacy provider there at its usual path.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QV_CROSS_TRIPLET s390x-linux-gnu)
set(QV_CROSS_MULTIARCH s390x-linux-gnu)
if(NOT QV_CROSS_SYSROOT)
  message(FATAL_ERROR "QV_CROSS_SYSROOT: the folder scripts/s390x-sysroot printed")
endif()
set(QV_CROSS_EMULATOR /usr/bin/qemu-s390x-static -L ${QV_CROSS_SYSROOT})
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian.cmake)
