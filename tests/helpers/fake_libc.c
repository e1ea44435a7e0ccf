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
 *   VELMORA_TEST_VFORK_ERRNO   make vfork fail with this errno, as a seccomp
 *                              filter that refuses it would
 *   VELMORA_TEST_FORK_ERRNO    make fork fail with this errno
 *   VELMORA_TEST_RECV          the first recv made while it is set only:
 *                              "eintr" fails with EINTR, "eio" fails with
 *                              EIO, "badmagic" spoils bytes 4..7 of an
 *                              8-byte record, "corruptN" changes its byte N
 *                              alone, "short" reports 5 bytes for an 8-byte
 *                              record
 *   VELMORA_TEST_WAITPID       the first waitpid for one child made while it
 *                              is set only: "eintr" or "einval" fails with
 *                              that error
 *   VELMORA_TEST_HOLD_CHANNEL  "R,W,S": each socketpair forks a process,
 *                              as a library's thread that forks helpers
 *                              without exec would, that keeps a copy of
 *                              every descriptor but W until the last copy
 *                              of W, a pipe's write end whose read end is R,
 *                              is closed (it then exits 0), or until S
 *                              seconds have passed (it then exits 3)
 *   VELMORA_TEST_UNWRITABLE_CHANNEL
 *                              when set to 1, each socketpair puts a
 *                              read-only descriptor in place of its second
 *                              end, so that a child's status record cannot
 *                              be written there (EBADF) and the first end
 *                              reads end of file
 *
 * Log lines:
 *   gnu_get_libc_version
 *   socketpair
 *   vfork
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
#include <poll.h>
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

/* Runs in a copy of a threaded process: only async-signal-safe calls. */
static void hold_descriptors(int release_read, int release_write, int seconds)
{
    close(release_write);
    struct pollfd released = {.fd = release_read, .events = POLLIN};
    int ready;
    do {
        ready = poll(&released, 1, seconds * 1000);
    } while (ready == -1 && errno == EINTR);
    _exit(ready == 1 ? 0 : 3);
}

int socketpair(int domain, int type, int protocol, int fds[2])
{
    note("socketpair");
    int (*real)(int, int, int, int[2]) = (int (*)(int, int, int, int[2]))next_symbol("socketpair");
    int rc = real(domain, type, protocol, fds);
    const char *hold = getenv("VELMORA_TEST_HOLD_CHANNEL");
    int release_read, release_write, seconds;
    if (rc == 0 && mode_is("VELMORA_TEST_UNWRITABLE_CHANNEL", "1")) {
        int saved = errno;
        int unwritable = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (unwritable < 0 || dup3(unwritable, fds[1], O_CLOEXEC) < 0)
            abort();
        close(unwritable);
        errno = saved;
    }
    if (rc == 0 && hold != NULL &&
        sscanf(hold, "%d,%d,%d", &release_read, &release_write, &seconds) == 3) {
        int saved = errno;
        if (fork() == 0)
            hold_descriptors(release_read, release_write, seconds);
        errno = saved;
    }
    return rc;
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

/*
 * vfork cannot be wrapped by a C function that calls the real one and
 * returns: the child would return through that function's frame, and its
 * next calls would overwrite the frame, return address included, that the
 * parent then returns through. So vfork here is a few instructions that ask
 * vfork_target (which logs the call, in the parent, before any child
 * exists) where to go, and jump there with the stack and the return address
 * exactly as the caller left them.
 */
static pid_t refused_vfork(void)
{
    /* errno is set already. */
    return -1;
}

__attribute__((used, visibility("hidden"))) void *vfork_target(void)
{
    note("vfork");
    const char *forced = getenv("VELMORA_TEST_VFORK_ERRNO");
    if (forced != NULL && *forced != '\0') {
        errno = atoi(forced);
        return (void *)refused_vfork;
    }
    return next_symbol("vfork");
}

#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".globl vfork\n"
    ".type vfork, @function\n"
    "vfork:\n"
    "    .cfi_startproc\n"
    /* Aligns the stack to 16 bytes for the call, as the return address
       left it at 8. */
    "    sub $8, %rsp\n"
    "    .cfi_adjust_cfa_offset 8\n"
    "    call vfork_target\n"
    "    add $8, %rsp\n"
    "    .cfi_adjust_cfa_offset -8\n"
    "    jmp *%rax\n"
    "    .cfi_endproc\n"
    ".size vfork, . - vfork\n");
#elif defined(__aarch64__)
__asm__(
    ".text\n"
    ".globl vfork\n"
    ".type vfork, %function\n"
    "vfork:\n"
    "    .cfi_startproc\n"
    /* The return address is in x30: kept across the call, then restored. */
    "    stp x29, x30, [sp, #-16]!\n"
    "    .cfi_def_cfa_offset 16\n"
    "    .cfi_offset 29, -16\n"
    "    .cfi_offset 30, -8\n"
    "    mov x29, sp\n"
    "    bl vfork_target\n"
    "    mov x16, x0\n"
    "    ldp x29, x30, [sp], #16\n"
    "    .cfi_restore 29\n"
    "    .cfi_restore 30\n"
    "    .cfi_def_cfa_offset 0\n"
    "    br x16\n"
    "    .cfi_endproc\n"
    ".size vfork, . - vfork\n");
#else
#error "no vfork entry for this architecture: add one beside those above"
#endif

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
    const char *mode = getenv("VELMORA_TEST_RECV");
    if (mode != NULL && *mode != '\0' && calls++ == 0) {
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
        if (got == 8 && strncmp(mode, "corrupt", 7) == 0)
            ((unsigned char *)buffer)[atoi(mode + 7) % 8] ^= 0x20;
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
    const char *mode = getenv("VELMORA_TEST_WAITPID");
    if (mode != NULL && *mode != '\0' && calls++ == 0) {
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
