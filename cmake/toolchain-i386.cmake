# Cross build for i386: 32-bit long, size_t, time_t and pointers and a signed
# plain char, like the target. Its programs run natively here.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QV_CROSS_TRIPLET i686-linux-gnu)
set(QV_CROSS_MULTIARCH i386-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian.cmake)
