/*
 * LD_PRELOAD library that installs, when it is loaded, a seccomp filter of
 * the kind sandboxes use, refusing what VELMORA_TEST_SECCOMP_REFUSE names,
 * each with its own errno: "WHAT=ERRNO", several separated by spaces, where
 * WHAT is one of
 *
 *   vfork   a child that shares its parent's memory, whether vfork makes it
 *           (the vfork system call, where the architecture has one) or clone
 *           with CLONE_VM but without CLONE_THREAD (what vfork is elsewhere,
 *           and musl's posix_spawn everywhere); threads are left alone,
 *           whichever of clone and clone3 makes them
 *   clone3  every clone3, a thread's too, as the container profiles written
 *           before clone3 existed refuse it (glibc's posix_spawn makes its
 *           child with clone3 from 2.34 on, and so do its threads: a process
 *           under a clone3 refused with anything but ENOSYS cannot start one)
 *
 * Unset or empty, nothing is installed. The filter stays on the process and
 * passes to its children and their programs, as a sandbox's would; a program
 * that loads the library again adds the same filter once more, which
 * changes nothing.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

/* The same number on every architecture, for headers older than clone3. */
#ifndef __NR_clone3
#define __NR_clone3 435
#endif

#define RETURN(action) BPF_STMT(BPF_RET | BPF_K, (action))

static void fail(const char *what)
{
    fprintf(stderr, "seccomp_refusal: %s\n", what);
    abort();
}

/* The filter's action for WHAT: SECCOMP_RET_ERRNO with its errno where the
   configuration names it, else SECCOMP_RET_ALLOW. */
static unsigned int action_for(const char *config, const char *what, int *named)
{
    size_t length = strlen(what);
    for (const char *item = config; *item != '\0';) {
        while (*item == ' ')
            item++;
        const char *end = strchr(item, ' ');
        if (end == NULL)
            end = item + strlen(item);
        if (end == item)
            break;
        if ((size_t)(end - item) > length && strncmp(item, what, length) == 0 &&
            item[length] == '=') {
            char *number_end;
            long code = strtol(item + length + 1, &number_end, 10);
            if (number_end != end || code <= 0 || code > SECCOMP_RET_DATA)
                fail("VELMORA_TEST_SECCOMP_REFUSE: an errno must be a positive number");
            ++*named;
            return SECCOMP_RET_ERRNO | (unsigned int)code;
        }
        item = end;
    }
    return SECCOMP_RET_ALLOW;
}

__attribute__((constructor)) static void install_refusal(void)
{
    const char *config = getenv("VELMORA_TEST_SECCOMP_REFUSE");
    if (config == NULL || *config == '\0')
        return;
    int named = 0;
    unsigned int vfork_action = action_for(config, "vfork", &named);
    unsigned int clone3_action = action_for(config, "clone3", &named);
    size_t items = 0;
    for (const char *c = config; *c != '\0'; c++)
        items += *c == '=';
    if ((size_t)named != items)
        fail("VELMORA_TEST_SECCOMP_REFUSE names something other than vfork and clone3");

    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#ifdef __NR_vfork
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 0, 1),
        RETURN(vfork_action),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        RETURN(clone3_action),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 4),
        /* The flags are the first argument; the bits needed are in its low
           word, which comes first on a little-endian machine. */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, CLONE_VM | CLONE_THREAD),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLONE_VM, 0, 1),
        RETURN(vfork_action),
        RETURN(SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {
        .len = (unsigned short)(sizeof program / sizeof program[0]),
        .filter = program,
    };
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        perror("seccomp_refusal: installing the seccomp filter");
        abort();
    }
}
