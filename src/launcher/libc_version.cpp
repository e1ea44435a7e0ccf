#include <cstdint>
#include <cstring>

#include "common/text_buffer.hpp"
#include "launcher/creation.hpp"

namespace velmora {
namespace {

// An unsigned 64-bit decimal: digits with at most one leading '+'; empty,
// signed-negative or overflowing text does not parse.
bool parse_u64(const char* field, std::size_t size, std::uint64_t* out) {
    if (size != 0 && field[0] == '+') {
        ++field;
        --size;
    }
    if (size == 0) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        char c = field[i];
        if (c < '0' || c > '9') return false;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

}  // namespace

bool spawn_is_trusted(const char* version) noexcept {
    // glibc's posix_spawnp reports every failed exec only from 2.28 on.
    // Before 2.24 its child could exit after a failed exec while the call
    // returned success. Until 2.28 it ran the file through execvpe, which
    // hands a file the kernel refuses with ENOEXEC (no #!, another CPU's
    // ELF) to /bin/sh and so reports a start (glibc bug 23264); and 2.25
    // and 2.26 assert in the caller, aborting it, when the child is killed
    // before its exec (glibc bug 22273). Below 2.28 the module's own child
    // reports exec errors itself. Anything unreadable is treated as old.
    std::size_t size = std::strlen(version);
    if (!is_valid_utf8(version, size)) return false;
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a search, not a copy
    const char* dot = static_cast<const char*>(std::memchr(version, '.', size));
    if (dot == nullptr) return false;
    const char* minor = dot + 1;
    const char* end = version + size;
    const char* next_dot =
        static_cast<const char*>(std::memchr(minor, '.', static_cast<std::size_t>(end - minor)));
    const char* minor_end = next_dot != nullptr ? next_dot : end;
    std::uint64_t major_number = 0;
    std::uint64_t minor_number = 0;
    if (!parse_u64(version, static_cast<std::size_t>(dot - version), &major_number) ||
        !parse_u64(minor, static_cast<std::size_t>(minor_end - minor), &minor_number)) {
        return false;
    }
    if (major_number != 2) return major_number > 2;
    return minor_number >= 28;
}

}  // namespace velmora
