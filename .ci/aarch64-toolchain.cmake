# Cross compilation for 64-bit Arm with Debian's g++-aarch64-linux-gnu (used by CI to prove
# that every source compiles for aarch64). The Python headers come from Debian's
# libpython3-dev:arm64, unpacked into VESMARK_AARCH64_PYTHON_ROOT (see .ci/run).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
# Probes build static libraries: nothing has to run or link on the build machine.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
