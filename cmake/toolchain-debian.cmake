# The part every cross toolchain file shares: Debian's cross compiler
# QV_CROSS_TRIPLET-gcc/g++, and libraries and headers from the multiarch
# paths of QV_CROSS_MULTIARCH, either on this machine or under the sysroot
# QV_CROSS_SYSROOT of unpacked packages (or, with neither, from
# CMAKE_FIND_ROOT_PATH given on the command line). Tests run under
# QV_CROSS_EMULATOR, if set.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QV_CROSS_TRIPLET}-g++)

# Never fall back to the host's libraries; programs (pkg-config) are the host's.
set(CMAKE_IGNORE_PATH /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu
  /lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu)
set(ENV{PKG_CONFIG_PATH} "")
if(QV_CROSS_SYSROOT)
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_CROSS_SYSROOT)
  set(CMAKE_LIBRARY_ARCHITECTURE ${QV_CROSS_MULTIARCH})
  set(CMAKE_FIND_ROOT_PATH ${QV_CROSS_SYSROOT})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QV_CROSS_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
    ${QV_CROSS_SYSROOT}/usr/lib/${QV_CROSS_MULTIARCH}/pkgconfig:${QV_CROSS_SYSROOT}/usr/share/pkgconfig)
  # Ahead of the host's /usr/include, which the cross compiler searches last;
  # OpenSSL's and libcurl's headers are partly in the multiarch folder.
  foreach(lang C CXX)
    set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
      ${QV_CROSS_SYSROOT}/usr/include/${QV_CROSS_MULTIARCH} ${QV_CROSS_SYSROOT}/usr/include)
  endforeach()
  # The libraries' own dependencies, which the linker looks up by name.
  set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${QV_CROSS_SYSROOT}/usr/lib/${QV_CROSS_MULTIARCH}:${QV_CROSS_SYSROOT}/lib/${QV_CROSS_MULTIARCH}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT ${CMAKE_EXE_LINKER_FLAGS_INIT})
elseif(QV_CROSS_MULTIARCH)
  set(CMAKE_LIBRARY_ARCHITECTURE ${QV_CROSS_MULTIARCH})
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QV_CROSS_MULTIARCH}/pkgconfig:/usr/share/pkgconfig)
else()
  set(ENV{PKG_CONFIG_LIBDIR} /nonexistent)
endif()
if(QV_CROSS_SYSROOT OR NOT QV_CROSS_MULTIARCH)
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()
if(QV_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_CROSS_EMULATOR})
endif()
