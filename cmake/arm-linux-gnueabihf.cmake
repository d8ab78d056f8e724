# Cross build for 32-bit ARM Linux (hard-float EABI), the ILP32 ABI of the device.
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# Binaries run on the host through user-mode emulation; ctest and test discovery use the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(NPU_ARM_TRIPLE arm-linux-gnueabihf)
set(NPU_ARM_SYSROOT /usr/${NPU_ARM_TRIPLE} CACHE PATH "Target libraries and loader of the cross toolchain")

set(CMAKE_C_COMPILER   ${NPU_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${NPU_ARM_TRIPLE}-g++)
# Everything is built with one compiler, so the note on the argument-passing change of GCC 7.1
# (which only matters when linking objects of older compilers) is noise.
# armeabi-v7a devices have NEON as their baseline: the conversion lanes' vector types become NEON
# registers and instructions. GCC keeps float arithmetic on vector types in the IEEE unit (NEON
# takes subnormals as zero), and the objects are built with -ffp-contract=off, so no result
# changes; the buffer conversion lanes name NEON's float instructions where their settings allow.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi -mfpu=neon")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi -mfpu=neon")

# Look for target libraries and headers only in the cross sysroot; programs come from the host.
set(CMAKE_FIND_ROOT_PATH ${NPU_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The emulator finds the target's dynamic loader and libraries in the sysroot; the launcher beside
# this file lets a test binary re-execute itself under emulation.
find_program(NPU_QEMU_ARM qemu-arm)
if(NPU_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-arm-run ${NPU_QEMU_ARM} ${NPU_ARM_SYSROOT})
else()
  message(WARNING "qemu-arm not found: the ARM test binaries build but cannot run here")
endif()
