/*
 * LD_PRELOAD library that makes the C library fail the velmora module in
 * ways only exhausted memory or a broken C library could, so that a test can
 * watch the module's internal-fault handling from outside.
 *
 * Allocations (malloc, calloc, realloc) are counted when they are requested
 * from code inside the module's shared object (velmora*.so), told apart by
 * the caller's return address; the interpreter's own are left alone.
 *
 *   VELMORA_FAULT_ALLOC_NTH=N  the N-th allocation requested by the module
 *                              (counting from 1) returns NULL with ENOMEM
 *   VELMORA_FAULT_STRERROR=1   __xpg_strerror_r returns -1
 *   VELMORA_FAULT_LOG=FILE     one line is appended per event:
 *                                module <function> <size>  allowed
 *                                refuse <function> <size>  the N-th, refused
 *                                child <function> <size>   any allocation in
 *                                    a child of the process, before its exec
 *
 * Everything here avoids the heap and stdio, since it runs inside malloc.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "line.h"

#ifdef __GLIBC__
extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
#else
/* musl has no public names for its own allocator: the next definition,
   looked up on first use (musl's dlsym allocates nothing). */
static void *next_allocator(void **cached, const char *name)
{
    if (*cached == NULL && (*cached = dlsym(RTLD_NEXT, name)) == NULL)
        abort();
    return *cached;
}

static void *__libc_malloc(size_t size)
{
    static void *real;
    return ((void *(*)(size_t))next_allocator(&real, "malloc"))(size);
}

static void *__libc_calloc(size_t count, size_t size)
{
    static void *real;
    return ((void *(*)(size_t, size_t))next_allocator(&real, "calloc"))(count, size);
}

static void *__libc_realloc(void *block, size_t size)
{
    static void *real;
    return ((void *(*)(void *, size_t))next_allocator(&real, "realloc"))(block, size);
}
#endif

static uintptr_t module_start, module_end;
static long module_allocations;
static long owner_pid;

static void log_event(const char *event, const char *function, size_t size)
{
    int saved = errno;
    const char *path = getenv("VELMORA_FAULT_LOG");
    if (path != NULL && *path != '\0') {
        char line[96];
        size_t used = 0;
        append_text(line, &used, event);
        append_text(line, &used, " ");
        append_text(line, &used, function);
        append_text(line, &used, " ");
        append_decimal(line, &used, size);
        line[used++] = '\n';
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t ignored = write(fd, line, used);
            (void)ignored;
            close(fd);
        }
    }
    errno = saved;
}

static int find_module(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    (void)data;
    const char *slash = strrchr(info->dlpi_name, '/');
    const char *base = slash != NULL ? slash + 1 : info->dlpi_name;
    if (strncmp(base, "velmora", 7) != 0 || strstr(base, ".so") == NULL)
        return 0;
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
        if (segment->p_type != PT_LOAD)
            continue;
        uintptr_t start = info->dlpi_addr + segment->p_vaddr;
        if (start < low)
            low = start;
        if (start + segment->p_memsz > high)
            high = start + segment->p_memsz;
    }
    module_start = low;
    module_end = high;
    return 1;
}

static int called_from_module(const void *caller)
{
    if (module_end == 0)
        dl_iterate_phdr(find_module, NULL);
    uintptr_t address = (uintptr_t)caller;
    return address >= module_start && address < module_end;
}

/* Nonzero when this request must fail. */
static int refuse(const char *function, size_t size, const void *caller)
{
    /* Asked of the kernel: a child that shares its parent's memory sees
       the parent's variables, and old C libraries' getpid() answers from a
       cache in that memory. */
    if (syscall(SYS_getpid) != owner_pid)
        log_event("child", function, size);
    if (!called_from_module(caller))
        return 0;
    const char *nth = getenv("VELMORA_FAULT_ALLOC_NTH");
    if (nth != NULL && ++module_allocations == atol(nth)) {
        log_event("refuse", function, size);
        errno = ENOMEM;
        return 1;
    }
    log_event("module", function, size);
    return 0;
}

void *malloc(size_t size)
{
    if (refuse("malloc", size, __builtin_return_address(0)))
        return NULL;
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    if (refuse("calloc", count * size, __builtin_return_address(0)))
        return NULL;
    return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size)
{
    if (refuse("realloc", size, __builtin_return_address(0)))
        return NULL;
    return __libc_realloc(block, size);
}

int __xpg_strerror_r(int code, char *buffer, size_t size)
{
    const char *forced = getenv("VELMORA_FAULT_STRERROR");
    if (forced != NULL && *forced != '\0')
        return -1;
    int (*real)(int, char *, size_t) =
        (int (*)(int, char *, size_t))dlsym(RTLD_NEXT, "__xpg_strerror_r");
    if (real == NULL)
        abort();
    return real(code, buffer, size);
}

/* Each program that loads the library owns it anew, so an exec'd child is
   an owner of its own. */
__attribute__((constructor)) static void remember_owner(void)
{
    owner_pid = syscall(SYS_getpid);
}
