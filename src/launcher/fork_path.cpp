#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/fatal.hpp"
#include "launcher/creation.hpp"

namespace velmora {
namespace {

// The child's report of a failed step: the errno, big-endian, then a tag
// that tells a real record from anything else on the channel.
constexpr std::size_t record_size = 8;
constexpr char record_tag[4] = {'N', 'O', 'E', 'X'};

[[noreturn]] void fail_with_errno(const char* message, int code) noexcept {
    char description[128];
    describe_error(code, description);
    fatal_error(message, description);
}

// Only async-signal-safe calls from here on: the child is a copy of a
// possibly multi-threaded interpreter, so any lock may be held forever.
[[noreturn]] void run_child(int channel, int parent_end, char* const argv[]) noexcept {
    close(parent_end);
    int error = 0;
    if (signal(SIGPIPE, SIG_DFL) == SIG_ERR) {
        error = errno;
    } else {
        // Not execvp: on ENOEXEC it runs the file with /bin/sh, so a file
        // the kernel refuses (another architecture, no #!) would "start".
        // The path has a slash, so PATH would never be searched anyway.
        execv(argv[0], argv);
        error = errno;
    }
    auto code = static_cast<std::uint32_t>(error);
    unsigned char record[record_size] = {static_cast<unsigned char>(code >> 24),
                                         static_cast<unsigned char>(code >> 16),
                                         static_cast<unsigned char>(code >> 8),
                                         static_cast<unsigned char>(code),
                                         record_tag[0],
                                         record_tag[1],
                                         record_tag[2],
                                         record_tag[3]};
    if (write(channel, record, sizeof record) != -1) _exit(1);
    static constexpr char notice[] =
        "velmora: fatal error: the agent's child could not report its failed exec\n";
    ssize_t ignored = write(STDERR_FILENO, notice, sizeof notice - 1);
    (void)ignored;
    std::abort();
}

void reap(pid_t pid) noexcept {
    while (waitpid(pid, nullptr, 0) == -1) {
        if (errno == EINTR) continue;
        // With SIGCHLD ignored the kernel has already reaped the child;
        // that is the outcome we wanted, not a fault.
        if (errno == ECHILD) return;
        fail_with_errno("could not reap the agent's failed child", errno);
    }
}

}  // namespace

launch_result fork_exec_child(char* const argv[]) noexcept {
    // Close-on-exec makes a successful exec visible as end of file; the
    // packet socket delivers a failure record whole or not at all.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) == -1) {
        return launch_result::failed(LaunchError::os_error(errno));
    }
    pid_t pid = fork();
    if (pid == -1) {
        int error = errno;
        close(channel[0]);
        close(channel[1]);
        return launch_result::failed(LaunchError::os_error(error));
    }
    if (pid == 0) run_child(channel[1], channel[0], argv);

    close(channel[1]);
    unsigned char record[record_size];
    ssize_t received;
    do {
        received = recv(channel[0], record, sizeof record, 0);
    } while (received == -1 && errno == EINTR);
    int read_error = errno;
    if (received == 0) {
        close(channel[0]);
        return launch_result::started(pid);
    }
    bool is_record = received == static_cast<ssize_t>(record_size);
    if (is_record && std::memcmp(record + 4, record_tag, sizeof record_tag) != 0) {
        fatal_error("the agent's child sent a malformed status record");
    }
    // The child did not exec. Reap it before closing our end, so that a
    // child still writing its report is not cut off mid-way.
    reap(pid);
    close(channel[0]);
    if (received == -1) fail_with_errno("could not read the agent's start status", read_error);
    if (!is_record) fatal_error("the agent's child sent a status record of the wrong size");
    std::uint32_t code = std::uint32_t{record[0]} << 24 | std::uint32_t{record[1]} << 16 |
                         std::uint32_t{record[2]} << 8 | std::uint32_t{record[3]};
    return launch_result::failed(LaunchError::os_error(static_cast<std::int32_t>(code)));
}

}  // namespace velmora
