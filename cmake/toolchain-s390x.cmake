# Cross build for s390x: big-endian like the target, run under qemu user-mode
# emulation.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QV_CROSS_TRIPLET s390x-linux-gnu)
set(QV_CROSS_MULTIARCH s390x-linux-gnu)
# Plain qemu finds the s390x loader and libraries through the multiarch
# paths; "-L /usr/s390x-linux-gnu" mixes in the cross libc and crashes.
set(QV_CROSS_EMULATOR /usr/bin/qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian.cmake)
