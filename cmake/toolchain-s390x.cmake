# Cross build for s390x: big-endian like the target, run under qemu user-mode
# emulation. Libraries and headers come from the Debian multiarch paths.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

# Never fall back to the host's libraries; programs (pkg-config) are the host's.
set(CMAKE_IGNORE_PATH /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu
  /lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/s390x-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Plain qemu finds the s390x loader and libraries through the multiarch
# paths; "-L /usr/s390x-linux-gnu" mixes in the cross libc and crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-s390x-static)
