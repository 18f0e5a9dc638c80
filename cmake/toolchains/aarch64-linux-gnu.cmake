# Cross build for arm64 on a Debian host: the crossbuild-essential-arm64
# compiler, and the :arm64 multiarch packages of every library
# (/usr/include, /usr/lib/aarch64-linux-gnu) in place of the host's.
# Build tools such as protoc stay the host's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(orv_triplet aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${orv_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${orv_triplet}-g++)
# find_library, find_path and find_package search lib/aarch64-linux-gnu
# (and include/aarch64-linux-gnu) under each prefix, never the host's
# x86_64-linux-gnu directories; find_program still finds the host's tools.
set(CMAKE_LIBRARY_ARCHITECTURE ${orv_triplet})

# pkg-config reads the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${orv_triplet}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
