/*
 * LD_PRELOAD library that holds a child at its exec, so that a test can act
 * on the child in the moment between its creation and its program.
 *
 *   VELMORA_TEST_PAUSE_PID_FILE  execv first writes the caller's process id
 *                                (from the kernel) to this file, whole
 *   VELMORA_TEST_PAUSE_RELEASE   then waits, up to 30 s, until this file
 *                                exists, and only then execs
 *
 * It runs in a child that may share its parent's memory, so it calls only
 * async-signal-safe functions there and allocates nothing; the real execv
 * is looked up when the library is loaded.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef int (*execv_function)(const char *, char *const[]);

static execv_function real_execv;
static const char *pid_file;
static const char *release_file;

__attribute__((constructor)) static void find_execv(void)
{
    real_execv = (execv_function)dlsym(RTLD_NEXT, "execv");
    if (real_execv == NULL)
        abort();
    pid_file = getenv("VELMORA_TEST_PAUSE_PID_FILE");
    release_file = getenv("VELMORA_TEST_PAUSE_RELEASE");
}

static void write_pid(void)
{
    char temporary[4096];
    size_t length = strlen(pid_file);
    if (length + 5 > sizeof temporary)
        return;
    memcpy(temporary, pid_file, length);
    memcpy(temporary + length, ".tmp", 5);

    char digits[24];
    char *end = digits + sizeof digits;
    char *p = end;
    long pid = syscall(SYS_getpid);
    do {
        *--p = (char)('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);

    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, p, (size_t)(end - p));
    (void)ignored;
    close(fd);
    rename(temporary, pid_file);
}

int execv(const char *path, char *const argv[])
{
    if (pid_file != NULL && *pid_file != '\0' && release_file != NULL) {
        write_pid();
        struct stat status;
        struct timespec pause = {0, 1000000};
        for (int waited = 0; waited < 30000 && stat(release_file, &status) != 0; waited++)
            nanosleep(&pause, NULL);
    }
    return real_execv(path, argv);
}
