// The two ways of creating the agent's process. Both take a finished,
// NUL-terminated argv whose first element is also the program to run.
#pragma once

#include <cstddef>

#include "launcher/launch.hpp"

namespace velmora {

// Whether glibc, whose version text is `version`, has a posix_spawnp that
// reports every failed exec to its caller and runs nothing else in its
// place (2.28 and later).
bool spawn_is_trusted(const char* version) noexcept;

// posix_spawnp, or the module's own child where posix_spawnp's way of making
// a child is refused.
launch_result spawn_child(char* const argv[]) noexcept;
launch_result fork_exec_child(char* const argv[]) noexcept;

// Writes the C library's description of `code` into `buffer` and returns
// its length; aborts if strerror_r reports that it could not.
std::size_t describe_error(int code, char (&buffer)[128]) noexcept;

}  // namespace velmora
