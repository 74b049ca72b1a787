# The part every cross toolchain file shares: Debian's cross compiler
# QV_CROSS_TRIPLET-gcc/g++, and libraries and headers from the multiarch
# paths of QV_CROSS_MULTIARCH (or, without one, from CMAKE_FIND_ROOT_PATH
# given on the command line). Tests run under QV_CROSS_EMULATOR, if set.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QV_CROSS_TRIPLET}-g++)

# Never fall back to the host's libraries; programs (pkg-config) are the host's.
set(CMAKE_IGNORE_PATH /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu
  /lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu)
set(ENV{PKG_CONFIG_PATH} "")
if(QV_CROSS_MULTIARCH)
  set(CMAKE_LIBRARY_ARCHITECTURE ${QV_CROSS_MULTIARCH})
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QV_CROSS_MULTIARCH}/pkgconfig:/usr/share/pkgconfig)
else()
  set(ENV{PKG_CONFIG_LIBDIR} /nonexistent)
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()
if(QV_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_CROSS_EMULATOR})
endif()
