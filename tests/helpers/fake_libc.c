/*
 * LD_PRELOAD library for driving the launcher down either creation path and
 * through its failure branches in a real process.
 *
 * Every wrapper passes through to the C library unless told otherwise by the
 * environment, which it reads at each call:
 *
 *   VELMORA_TEST_LIBC_VERSION  text returned by gnu_get_libc_version (unset:
 *                              the real version; set but empty: "")
 *   VELMORA_TEST_CALL_LOG      file to which each wrapped call appends a line,
 *                              so a test can tell which path was taken
 *   VELMORA_TEST_CLONE_ERRNO   make clone fail with this errno, as a seccomp
 *                              filter that refuses it would
 *   VELMORA_TEST_FORK_ERRNO    make fork fail with this errno
 *   VELMORA_TEST_RECV          first recv only: "eintr" fails with EINTR,
 *                              "eio" fails with EIO, "badmagic" spoils bytes
 *                              4..7 of an 8-byte record, "short" reports 5
 *                              bytes for an 8-byte record
 *   VELMORA_TEST_WAITPID       first waitpid for one child only: "eintr" or
 *                              "einval" fails with that error
 *
 * Log lines:
 *   gnu_get_libc_version
 *   socketpair
 *   clone flags=0xN
 *   fork
 *   posix_spawnp file=F flags=N sigdefault=S1,S2 actions=N environ=0|1
 *   posix_spawn  (same fields)
 *   recv
 *   waitpid
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static void *next_symbol(const char *name)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == NULL)
        abort();
    return symbol;
}

/* Appends one line to the call log; leaves errno as it found it. */
static void note(const char *format, ...)
{
    int saved = errno;
    const char *path = getenv("VELMORA_TEST_CALL_LOG");
    if (path != NULL && *path != '\0') {
        char line[1024];
        va_list args;
        va_start(args, format);
        int length = vsnprintf(line, sizeof line - 1, format, args);
        va_end(args);
        if (length < 0)
            length = 0;
        if (length > (int)sizeof line - 2)
            length = (int)sizeof line - 2;
        line[length++] = '\n';
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t ignored = write(fd, line, (size_t)length);
            (void)ignored;
            close(fd);
        }
    }
    errno = saved;
}

static int mode_is(const char *variable, const char *mode)
{
    const char *value = getenv(variable);
    return value != NULL && strcmp(value, mode) == 0;
}

const char *gnu_get_libc_version(void)
{
    note("gnu_get_libc_version");
    const char *forced = getenv("VELMORA_TEST_LIBC_VERSION");
    if (forced != NULL)
        return forced;
    const char *(*real)(void) = (const char *(*)(void))next_symbol("gnu_get_libc_version");
    return real();
}

int socketpair(int domain, int type, int protocol, int fds[2])
{
    note("socketpair");
    int (*real)(int, int, int, int[2]) = (int (*)(int, int, int, int[2]))next_symbol("socketpair");
    return real(domain, type, protocol, fds);
}

pid_t fork(void)
{
    pid_t (*real)(void) = (pid_t(*)(void))next_symbol("fork");
    note("fork");
    const char *forced = getenv("VELMORA_TEST_FORK_ERRNO");
    if (forced != NULL && *forced != '\0') {
        errno = atoi(forced);
        return -1;
    }
    return real();
}

int clone(int (*function)(void *), void *stack, int flags, void *argument, ...)
{
    /* The optional arguments are passed on whether or not the flags use
       them; the C library reads only those the flags ask for. */
    va_list rest;
    va_start(rest, argument);
    void *parent_tid = va_arg(rest, void *);
    void *tls = va_arg(rest, void *);
    void *child_tid = va_arg(rest, void *);
    va_end(rest);
    note("clone flags=%#x", (unsigned)flags);
    const char *forced = getenv("VELMORA_TEST_CLONE_ERRNO");
    if (forced != NULL && *forced != '\0') {
        errno = atoi(forced);
        return -1;
    }
    int (*real)(int (*)(void *), void *, int, void *, ...) =
        (int (*)(int (*)(void *), void *, int, void *, ...))next_symbol("clone");
    return real(function, stack, flags, argument, parent_tid, tls, child_tid);
}

static void note_spawn(const char *name, const char *file,
                       const posix_spawn_file_actions_t *actions,
                       const posix_spawnattr_t *attributes, char *const envp[])
{
    short flags = -1;
    char defaults[256] = "";
    if (attributes != NULL) {
        posix_spawnattr_getflags(attributes, &flags);
        sigset_t set;
        if (posix_spawnattr_getsigdefault(attributes, &set) == 0) {
            size_t used = 0;
            for (int signo = 1; signo <= 64; signo++)
                if (sigismember(&set, signo) == 1)
                    used += (size_t)snprintf(defaults + used, sizeof defaults - used, "%s%d",
                                             used ? "," : "", signo);
        }
    }
#ifdef __GLIBC__
    /* glibc keeps the number of queued file actions in __used. */
    int queued = actions != NULL ? actions->__used : -1;
#else
    /* musl keeps them in a list, empty while __actions is null: "1" stands
       for any number of them. */
    int queued = actions != NULL ? actions->__actions != NULL : -1;
#endif
    note("%s file=%s flags=%d sigdefault=%s actions=%d environ=%d", name, file, (int)flags,
         defaults, queued, envp == environ);
}

typedef int (*spawn_function)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                              const posix_spawnattr_t *, char *const[], char *const[]);

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attributes, char *const argv[], char *const envp[])
{
    note_spawn("posix_spawnp", file, actions, attributes, envp);
    spawn_function real = (spawn_function)next_symbol("posix_spawnp");
    return real(pid, file, actions, attributes, argv, envp);
}

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attributes, char *const argv[], char *const envp[])
{
    note_spawn("posix_spawn", path, actions, attributes, envp);
    spawn_function real = (spawn_function)next_symbol("posix_spawn");
    return real(pid, path, actions, attributes, argv, envp);
}

ssize_t recv(int fd, void *buffer, size_t length, int flags)
{
    static int calls;
    ssize_t (*real)(int, void *, size_t, int) =
        (ssize_t(*)(int, void *, size_t, int))next_symbol("recv");
    note("recv");
    if (calls++ == 0) {
        if (mode_is("VELMORA_TEST_RECV", "eintr")) {
            errno = EINTR;
            return -1;
        }
        if (mode_is("VELMORA_TEST_RECV", "eio")) {
            errno = EIO;
            return -1;
        }
        ssize_t got = real(fd, buffer, length, flags);
        if (got == 8 && mode_is("VELMORA_TEST_RECV", "badmagic"))
            memcpy((char *)buffer + 4, "XXXX", 4);
        if (got == 8 && mode_is("VELMORA_TEST_RECV", "short"))
            got = 5;
        return got;
    }
    return real(fd, buffer, length, flags);
}

pid_t waitpid(pid_t pid, int *status, int options)
{
    static int calls;
    pid_t (*real)(pid_t, int *, int) = (pid_t(*)(pid_t, int *, int))next_symbol("waitpid");
    /* Only waits for one child are the module's: PyPy's os.wait is a
       waitpid for any child (-1), which is neither logged nor failed. */
    if (pid <= 0)
        return real(pid, status, options);
    note("waitpid");
    if (calls++ == 0) {
        if (mode_is("VELMORA_TEST_WAITPID", "eintr")) {
            errno = EINTR;
            return -1;
        }
        if (mode_is("VELMORA_TEST_WAITPID", "einval")) {
            errno = EINVAL;
            return -1;
        }
    }
    return real(pid, status, options);
}
