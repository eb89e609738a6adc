# Debian's architectures that kestrom is built for, as data: each one's name,
# the GNU triplet of Debian's g++-TRIPLET cross compiler (or the build
# machine's own compiler, for amd64), and the user-mode emulator that runs
# its programs on an amd64 machine (qemu-user-static).
set(KESTROM_TARGETS
  "amd64 x86_64-linux-gnu -"
  "arm64 aarch64-linux-gnu qemu-aarch64-static"
  "armel arm-linux-gnueabi qemu-arm-static"
  "armhf arm-linux-gnueabihf qemu-arm-static"
  "i386 i686-linux-gnu qemu-i386-static"
  "mips64el mips64el-linux-gnuabi64 qemu-mips64el-static"
  "mipsel mipsel-linux-gnu qemu-mipsel-static"
  "ppc64el powerpc64le-linux-gnu qemu-ppc64le-static"
  "riscv64 riscv64-linux-gnu qemu-riscv64-static"
  "s390x s390x-linux-gnu qemu-s390x-static")

# The targets whose size_t and long are 32 bits: their offsets are 64 bits
# only because the build asks for it, and every count or offset held in a
# narrower type loses bits past 4 GiB.
set(KESTROM_NARROW_TARGETS armel armhf i386 mipsel)

# The targets whose programs an amd64 kernel runs itself, through its 32-bit
# layer, where that layer is switched on.
set(KESTROM_AMD64_NATIVE_TARGETS i386)

# kestrom_target(FIELD VALUE NAME_OUT TRIPLET_OUT EMULATOR_OUT): the target
# whose FIELD (name or triplet) is VALUE; the outputs are empty where none is.
function(kestrom_target field value name_out triplet_out emulator_out)
  foreach(row IN LISTS KESTROM_TARGETS)
    string(REPLACE " " ";" row "${row}")
    list(GET row 0 name)
    list(GET row 1 triplet)
    list(GET row 2 emulator)
    if(${field} STREQUAL value)
      set(${name_out} ${name} PARENT_SCOPE)
      set(${triplet_out} ${triplet} PARENT_SCOPE)
      set(${emulator_out} ${emulator} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${name_out} "" PARENT_SCOPE)
  set(${triplet_out} "" PARENT_SCOPE)
  set(${emulator_out} "" PARENT_SCOPE)
endfunction()

# The triplet of Debian's musl (musl-dev, built for each architecture) for
# the targets it serves: the binary is linked on it there. Debian 12 has no
# musl for riscv64, which stays on static glibc.
set(KESTROM_MUSL_TRIPLETS
  "amd64 x86_64-linux-musl"
  "arm64 aarch64-linux-musl"
  "armel arm-linux-musleabi"
  "armhf arm-linux-musleabihf"
  "i386 i386-linux-musl"
  "mips64el mips64el-linux-musl"
  "mipsel mipsel-linux-musl"
  "ppc64el powerpc64le-linux-musl"
  "s390x s390x-linux-musl")

# The name RPM gives each architecture, as Fedora's and openSUSE's packages
# carry it (rpm's own platform names). armel, mips64el and mipsel have none:
# no RPM-based distribution is built for soft-float 32-bit Arm or for MIPS
# any more, so an .rpm for them would install nowhere; they get the .deb and
# the archive alone.
set(KESTROM_RPM_ARCHITECTURES
  "amd64 x86_64"
  "arm64 aarch64"
  "armhf armv7hl"
  "i386 i686"
  "ppc64el ppc64le"
  "riscv64 riscv64"
  "s390x s390x")

# kestrom_target_value(TABLE NAME OUT): the value that the two-column table
# TABLE (KESTROM_MUSL_TRIPLETS, KESTROM_RPM_ARCHITECTURES) gives the target
# NAME, or empty where it has none: no musl, no .rpm.
function(kestrom_target_value table name out)
  set(${out} "" PARENT_SCOPE)
  foreach(row IN LISTS ${table})
    if(row MATCHES "^${name} (.+)$")
      set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()
