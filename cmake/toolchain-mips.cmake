# Cross build for the target itself, 32-bit big-endian MIPS, run under qemu
# user-mode emulation. Debian has no mips libraries: OpenSSL, LZO and
# GoogleTest are cross-built into a prefix (scripts/mips-deps) that comes in
# as CMAKE_FIND_ROOT_PATH; the C and C++ run-time libraries are the cross
# compiler's own, which "-L" points the emulator at.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(QV_CROSS_TRIPLET mips-linux-gnu)
set(QV_CROSS_EMULATOR /usr/bin/qemu-mips-static -L /usr/mips-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian.cmake)
