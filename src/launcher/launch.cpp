#include "launcher/launch.hpp"

#include <cstring>

// Only glibc has a version to ask: elsewhere the posix_spawnp path is always
// taken first (musl's posix_spawn has reported a failed exec through a
// close-on-exec pipe since 0.9.13, released in 2013).
#if __has_include(<gnu/libc-version.h>)
#include <gnu/libc-version.h>
#endif

#include "common/fatal.hpp"
#include "launcher/creation.hpp"

// XSI strerror_r under its real name: with _GNU_SOURCE (which g++ always
// defines) <string.h> declares the GNU variant instead.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the C library's name
extern "C" int __xpg_strerror_r(int code, char* buffer, std::size_t size) noexcept;

namespace velmora {

std::size_t describe_error(int code, char (&buffer)[128]) noexcept {
    buffer[0] = '\0';
    if (__xpg_strerror_r(code, buffer, sizeof buffer) < 0) {
        fatal_error("strerror_r could not describe an error number");
    }
    return strnlen(buffer, sizeof buffer);
}

text_buffer LaunchError::text() const noexcept {
    if (!is_os_error()) return text_buffer::from(message_);
    char description[128];
    text_buffer text;
    text.append_utf8_lossy(description, describe_error(code_, description));
    text.append(" (os error ").append_decimal(code_).append(")");
    return text;
}

text_buffer failure_message(const LaunchError& error) noexcept {
    text_buffer message = text_buffer::from("Failed to start agent: ");
    message.append(error.text());
    return message;
}

command_result build_command(const char* kafka_url, std::size_t size) noexcept {
    // exec takes C strings, so a URL with a NUL in it cannot be passed on
    // faithfully; refuse it before anything is created.
    if (size != 0 && std::memchr(kafka_url, '\0', size) != nullptr) {
        return command_result::failed(LaunchError::fixed("nul byte found in provided data"));
    }
    return command_result::built(kafka_url);
}

launch_result launch_agent(const agent_command& command) noexcept {
    // Everything the child touches is prepared here, before it exists.
    char program[sizeof agent_program];
    char option[sizeof kafka_url_option];
    std::memcpy(program, agent_program, sizeof agent_program);
    std::memcpy(option, kafka_url_option, sizeof kafka_url_option);
    // exec's argv is typed writable for old C's sake; nothing writes it.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): as above
    char* const argv[] = {program, option, const_cast<char*>(command.url_), nullptr};

#if __has_include(<gnu/libc-version.h>)
    // Asked on every call: the library in the process can only be known at
    // run time, and the answer costs a few comparisons.
    if (spawn_is_trusted(gnu_get_libc_version())) return spawn_child(argv);
    return fork_exec_child(argv);
#else
    return spawn_child(argv);
#endif
}

}  // namespace velmora
