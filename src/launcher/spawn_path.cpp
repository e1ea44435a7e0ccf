#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/creation.hpp"

namespace velmora {
namespace {

// The interpreter ignores SIGPIPE for itself; the agent must not inherit
// that, or it would not die on a broken pipe the way programs expect.
int reset_sigpipe(posix_spawnattr_t* attributes) {
    sigset_t defaults;
    if (sigemptyset(&defaults) == -1 || sigaddset(&defaults, SIGPIPE) == -1) return errno;
    int rc = posix_spawnattr_setsigdefault(attributes, &defaults);
    if (rc != 0) return rc;
    return posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

launch_result spawn_child(char* const argv[]) noexcept {
    posix_spawnattr_t attributes;
    int rc = posix_spawnattr_init(&attributes);
    if (rc != 0) return launch_result::failed(LaunchError::os_error(rc));
    posix_spawn_file_actions_t file_actions;
    rc = posix_spawn_file_actions_init(&file_actions);
    if (rc != 0) {
        posix_spawnattr_destroy(&attributes);
        return launch_result::failed(LaunchError::os_error(rc));
    }
    pid_t pid = -1;
    rc = reset_sigpipe(&attributes);
    // Taken only where a failed exec is reported here (glibc 2.28 and
    // later, musl), so success means the agent's program is running.
    if (rc == 0) rc = posix_spawnp(&pid, argv[0], &file_actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&file_actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return launch_result::failed(LaunchError::os_error(rc));
    return launch_result::started(pid);
}

}  // namespace velmora
