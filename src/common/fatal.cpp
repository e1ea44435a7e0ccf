#include "common/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace velmora {
namespace {

void write_all(const char* data, std::size_t size) noexcept {
    while (size > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report to; abort anyway
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void write_str(const char* s) noexcept {
    write_all(s, std::strlen(s));
}

}  // namespace

void fatal_error(const char* message, const char* detail) noexcept {
    write_str("velmora: fatal error: ");
    write_str(message);
    if (detail != nullptr) {
        write_str(": ");
        write_str(detail);
    }
    write_str("\n");
    std::abort();
}

void fatal_error(const char* message) noexcept {
    fatal_error(message, nullptr);
}

void allocation_failed(std::size_t size) noexcept {
    // Formatted on the stack, from its end backwards: the heap is what just
    // failed. The buffer holds the longest message there can be.
    static constexpr char prefix[] = "memory allocation of ";
    static constexpr char suffix[] = " bytes failed";
    constexpr std::size_t most_digits = std::numeric_limits<std::size_t>::digits10 + 1;
    char message[sizeof prefix - 1 + most_digits + sizeof suffix];
    char* p = message + sizeof message - sizeof suffix;
    std::memcpy(p, suffix, sizeof suffix);
    do {
        *--p = static_cast<char>('0' + (size % 10));
        size /= 10;
    } while (size != 0);
    p -= sizeof prefix - 1;
    std::memcpy(p, prefix, sizeof prefix - 1);
    fatal_error(p);
}

void* checked_malloc(std::size_t size) noexcept {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) allocation_failed(size);
    return block;
}

}  // namespace velmora
