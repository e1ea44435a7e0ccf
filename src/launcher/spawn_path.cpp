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

// posix_spawnp's failures to make its child that the module's own child,
// made as subprocess makes its child, gets past: EPERM from a seccomp filter
// that refuses clone3, with which glibc makes the child from 2.34 on (the
// container profiles of a few years ago; newer ones say ENOSYS, and glibc
// then falls back to clone itself), or that refuses the clone with CLONE_VM
// that musl makes it with (a filter against vfork); ENOSYS, the same from
// other filters; ENOMEM where glibc cannot map its child's stack, within a
// few pages of RLIMIT_AS, where vfork maps nothing. An exec that really
// failed with one of these fails again in the module's child, which then
// reports it.
bool own_child_may_start(int spawn_error) {
    return spawn_error == EPERM || spawn_error == ENOSYS || spawn_error == ENOMEM;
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
    bool spawn_called = rc == 0;
    // Taken only where a failed exec is reported here (glibc 2.28 and
    // later, musl), so success means the agent's program is running.
    if (spawn_called) rc = posix_spawnp(&pid, argv[0], &file_actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&file_actions);
    posix_spawnattr_destroy(&attributes);
    if (rc == 0) return launch_result::started(pid);
    if (spawn_called && own_child_may_start(rc)) return fork_exec_child(argv);
    return launch_result::failed(LaunchError::os_error(rc));
}

}  // namespace velmora
