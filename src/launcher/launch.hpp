// Starting the agent program. Plain POSIX: nothing here knows of Python.
// The caller hands in the URL as bytes and gets back the child's pid or
// the reason it could not be started.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/text_buffer.hpp"

namespace velmora {

// The agent's command line is "<agent_program> <kafka_url_option> <url>".
// The program is resolved against the current directory, never PATH.
inline constexpr char agent_program[] = "../target/release/agent";
inline constexpr char kafka_url_option[] = "--kafka-url";

class LaunchError {
public:
    static constexpr LaunchError os_error(std::int32_t code) noexcept {
        return LaunchError(code, nullptr);
    }
    // `message` must be a static string.
    static constexpr LaunchError fixed(const char* message) noexcept {
        return LaunchError(0, message);
    }

    bool is_os_error() const noexcept { return message_ == nullptr; }

    // "<description> (os error <n>)", or the fixed message.
    text_buffer text() const noexcept;

private:
    constexpr LaunchError(std::int32_t code, const char* message) noexcept
        : code_(code), message_(message) {}

    std::int32_t code_;
    const char* message_;
};

class launch_result {
public:
    static launch_result started(pid_t pid) noexcept {
        return launch_result(pid, LaunchError::os_error(0));
    }
    static launch_result failed(LaunchError error) noexcept { return launch_result(-1, error); }

    bool ok() const noexcept { return pid_ >= 0; }
    pid_t pid() const noexcept { return pid_; }
    const LaunchError& error() const noexcept { return error_; }

private:
    launch_result(pid_t pid, LaunchError error) noexcept : pid_(pid), error_(error) {}

    pid_t pid_;
    LaunchError error_;
};

// The agent's command line for one URL, built and checked before anything
// is created: the caller can learn that a launch would be refused, and act
// on a launch that will be attempted, before it asks for one. It borrows the
// URL's bytes, which the caller keeps alive until the launch has returned.
class agent_command {
private:
    friend class command_result;
    friend launch_result launch_agent(const agent_command& command) noexcept;

    explicit agent_command(const char* url) noexcept : url_(url) {}

    const char* url_;
};

class command_result {
public:
    static command_result built(const char* url) noexcept {
        return command_result(agent_command(url), LaunchError::os_error(0), true);
    }
    static command_result failed(LaunchError error) noexcept {
        return command_result(agent_command(nullptr), error, false);
    }

    bool ok() const noexcept { return ok_; }
    const agent_command& command() const noexcept { return command_; }
    const LaunchError& error() const noexcept { return error_; }

private:
    command_result(agent_command command, LaunchError error, bool ok) noexcept
        : command_(command), error_(error), ok_(ok) {}

    agent_command command_;
    LaunchError error_;
    bool ok_;
};

// "../target/release/agent --kafka-url <url>" for the `size` bytes at
// `kafka_url`, or the LaunchError that launching it would end in. The bytes
// must be followed by a NUL (kafka_url[size] == 0), as a Python bytes
// object's are: the command passes them to exec where they lie, since a copy
// of a URL as large as the caller likes could fail for want of memory.
command_result build_command(const char* kafka_url, std::size_t size) noexcept;

// Starts the command and returns as soon as the agent's program has been
// executed in the child, or has failed to be. The child is never waited for
// once it runs.
launch_result launch_agent(const agent_command& command) noexcept;

// The text raised to Python callers for a failed start.
text_buffer failure_message(const LaunchError& error) noexcept;

}  // namespace velmora
