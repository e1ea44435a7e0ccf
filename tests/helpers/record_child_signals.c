/*
 * LD_PRELOAD library that records, as the kernel has it, the signal state of
 * a child of the process between its creation and its exec, so that a test
 * sees the whole window and not only what the exec leaves.
 *
 *   VELMORA_TEST_SIGNAL_LOG  file to which a child appends one line per event
 *
 * The module sets a child's signal state through syscall(), which this
 * library wraps. In a child (any process but the one that loaded the
 * library), each rt_sigaction and rt_sigprocmask call made through it, and
 * the execv that ends the window, append:
 *
 *   sigaction SIGNO query|set blocked=HEX
 *   sigprocmask blocked=HEX
 *   exec blocked=HEX caught=HEX
 *
 * blocked is the thread's blocked set just before the call, caught the
 * signals that still have a handler; HEX is the kernel's 64-bit set, bit N-1
 * for signal N.
 *
 * It runs in a child that may share its parent's memory: it writes nothing
 * there but its own frames and errno, and allocates nothing.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "line.h"

typedef long (*syscall_function)(long, ...);
typedef int (*execv_function)(const char *, char *const[]);

static syscall_function real_syscall;
static execv_function real_execv;
static long owner_pid;
static const char *log_path;

/* The kernel's sigaction record, handler first on x86-64 and aarch64. */
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    uint64_t mask;
    uint64_t spare[2];
};

static void *next_symbol(const char *name)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == NULL)
        abort();
    return symbol;
}

/* Libraries loaded before this one may call syscall() before this runs (the
   sanitizer runtime does): until then it looks the next one up itself. */
__attribute__((constructor)) static void find_next(void)
{
    real_syscall = (syscall_function)next_symbol("syscall");
    real_execv = (execv_function)next_symbol("execv");
    owner_pid = real_syscall(SYS_getpid);
    log_path = getenv("VELMORA_TEST_SIGNAL_LOG");
}

static int in_child(void)
{
    return log_path != NULL && *log_path != '\0' && real_syscall(SYS_getpid) != owner_pid;
}

static uint64_t blocked_now(void)
{
    uint64_t blocked = 0;
    real_syscall(SYS_rt_sigprocmask, SIG_BLOCK, NULL, &blocked, sizeof blocked);
    return blocked;
}

static void append_hex(char *line, size_t *used, uint64_t value)
{
    for (int shift = 60; shift >= 0; shift -= 4)
        line[(*used)++] = "0123456789abcdef"[(value >> shift) & 0xf];
}

static void write_line(char *line, size_t used)
{
    line[used++] = '\n';
    int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, line, used);
    (void)ignored;
    close(fd);
}

long syscall(long number, ...)
{
    va_list rest;
    va_start(rest, number);
    long a = va_arg(rest, long), b = va_arg(rest, long), c = va_arg(rest, long);
    long d = va_arg(rest, long), e = va_arg(rest, long), f = va_arg(rest, long);
    va_end(rest);
    if (real_syscall == NULL)
        return ((syscall_function)next_symbol("syscall"))(number, a, b, c, d, e, f);
    if ((number == SYS_rt_sigaction || number == SYS_rt_sigprocmask) && in_child()) {
        char line[96];
        size_t used = 0;
        if (number == SYS_rt_sigaction) {
            append_text(line, &used, "sigaction ");
            append_decimal(line, &used, (unsigned long long)a);
            append_text(line, &used, b != 0 ? " set" : " query");
        } else {
            append_text(line, &used, "sigprocmask");
        }
        append_text(line, &used, " blocked=");
        append_hex(line, &used, blocked_now());
        write_line(line, used);
    }
    return real_syscall(number, a, b, c, d, e, f);
}

int execv(const char *path, char *const argv[])
{
    if (in_child()) {
        uint64_t caught = 0;
        for (int signo = 1; signo <= 64; signo++) {
            struct kernel_sigaction current = {0};
            if (real_syscall(SYS_rt_sigaction, signo, NULL, &current, sizeof current.mask) == 0 &&
                current.handler != SIG_DFL && current.handler != SIG_IGN)
                caught |= (uint64_t)1 << (signo - 1);
        }
        char line[96];
        size_t used = 0;
        append_text(line, &used, "exec blocked=");
        append_hex(line, &used, blocked_now());
        append_text(line, &used, " caught=");
        append_hex(line, &used, caught);
        write_line(line, used);
    }
    return real_execv(path, argv);
}
