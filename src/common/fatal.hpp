// Internal faults: conditions that only exhausted memory or a broken
// contract can cause. They end the process; they never become Python
// exceptions, and nothing unwinds through the interpreter.
#pragma once

#include <cstddef>

namespace velmora {

// Writes "velmora: fatal error: <message>" to standard error and aborts.
// Allocates nothing, so it is safe on the way out of any failure.
[[noreturn]] void fatal_error(const char* message) noexcept;

// The same, with ": <detail>" appended (for example a strerror text).
[[noreturn]] void fatal_error(const char* message, const char* detail) noexcept;

[[noreturn]] void allocation_failed(std::size_t size) noexcept;

// malloc that never returns null.
void* checked_malloc(std::size_t size) noexcept;

}  // namespace velmora
