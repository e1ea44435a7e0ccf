# Cross build for 64-bit Arm Linux with musl, with zig's compilers, which the
# caller names in CC and CXX (tools/wheels.py writes the two wrappers and
# gives CMake their target, so that its checks link no program). As in the
# glibc cross build, CMake cannot run the target's interpreter, so the Python
# headers come from the caller as Python_INCLUDE_DIR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

# zig carries the target's C library and headers itself; programs from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
