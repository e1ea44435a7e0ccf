/*
 * Probe agent: installed by the tests as ../target/release/agent.
 *
 * It writes down what the launcher handed it and exits, so that a test can
 * compare the agent's view with the parent's. The record goes to
 * $VELMORA_PROBE_DIR/<pid>.rec, written to a hidden temporary name first and
 * renamed into place, so a reader never sees half a record.
 *
 * Record lines ("key value", byte strings in lower-case hex so that any byte,
 * an empty string included, survives):
 *   pid N / ppid N / pgid N / sid N
 *   exe HEX          target of /proc/self/exe (which file was executed)
 *   cwd HEX
 *   arg HEX          one line per argv element, in order
 *   env HEX          one line per environ entry, in order
 *   signals CHARS    disposition of signals 1..64: D default, I ignored,
 *                    H handler, ? unknown
 *   blocked N N ...  signals blocked in the signal mask
 *   fd N HEX         each descriptor open at start-up and what it points at
 *
 * Optional behaviour, from the inherited environment:
 *   VELMORA_PROBE_EXIT=N  exit status (default 0)
 *   VELMORA_PROBE_HOLD=1  stay alive after writing the record until killed
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

#define MAX_FDS 512

struct open_fd {
    int fd;
    ssize_t length;
    char target[PATH_MAX];
};

static struct open_fd open_fds[MAX_FDS];
static int open_fd_count;

/* Runs before anything else opens a descriptor, so the list is exactly the
 * set the agent was started with. */
static void list_open_fds(void)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL)
        exit(90);
    int own = dirfd(dir);
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = atoi(entry->d_name);
        if (fd == own || open_fd_count == MAX_FDS)
            continue;
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        struct open_fd *slot = &open_fds[open_fd_count++];
        slot->fd = fd;
        slot->length = readlink(link, slot->target, sizeof slot->target);
        if (slot->length < 0)
            slot->length = 0;
    }
    closedir(dir);
}

static void put_hex(FILE *out, const char *key, const char *bytes, size_t length)
{
    fprintf(out, "%s ", key);
    for (size_t i = 0; i < length; i++)
        fprintf(out, "%02x", (unsigned char)bytes[i]);
    fputc('\n', out);
}

/* One of the kernel's signal sets from /proc/self/status ("SigIgn",
 * "SigCgt"): glibc's sigaction refuses the signals it keeps for itself (32
 * and 33), so only the kernel can say how those stand. Bit n-1 is signal n. */
static int status_mask(const char *field, unsigned long long *mask)
{
    FILE *status = fopen("/proc/self/status", "re");
    if (status == NULL)
        return -1;
    char line[256];
    size_t length = strlen(field);
    int found = -1;
    while (found != 0 && fgets(line, sizeof line, status) != NULL)
        if (strncmp(line, field, length) == 0 && line[length] == ':')
            found = sscanf(line + length + 1, "%llx", mask) == 1 ? 0 : -1;
    fclose(status);
    return found;
}
int main(int argc, char **argv)
{
    list_open_fds();

    const char *dir = getenv("VELMORA_PROBE_DIR");
    if (dir == NULL)
        return 97;
    char temporary[PATH_MAX], final[PATH_MAX];
    snprintf(temporary, sizeof temporary, "%s/.%d.tmp", dir, (int)getpid());
    snprintf(final, sizeof final, "%s/%d.rec", dir, (int)getpid());

    FILE *out = fopen(temporary, "we");
    if (out == NULL)
        return 98;

    fprintf(out, "pid %d\nppid %d\npgid %d\nsid %d\n", (int)getpid(), (int)getppid(),
            (int)getpgrp(), (int)getsid(0));

    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    put_hex(out, "exe", path, length < 0 ? 0 : (size_t)length);
    if (getcwd(path, sizeof path) != NULL)
        put_hex(out, "cwd", path, strlen(path));

    for (int i = 0; i < argc; i++)
        put_hex(out, "arg", argv[i], strlen(argv[i]));
    for (char **entry = environ; *entry != NULL; entry++)
        put_hex(out, "env", *entry, strlen(*entry));

    unsigned long long ignored, caught;
    int known = status_mask("SigIgn", &ignored) == 0 && status_mask("SigCgt", &caught) == 0;
    fputs("signals ", out);
    for (int signo = 1; signo <= 64; signo++) {
        unsigned long long bit = 1ULL << (signo - 1);
        fputc(!known ? '?' : ignored & bit ? 'I' : caught & bit ? 'H' : 'D', out);
    }
    fputc('\n', out);

    sigset_t mask;
    sigprocmask(SIG_BLOCK, NULL, &mask);
    fputs("blocked", out);
    for (int signo = 1; signo <= 64; signo++)
        if (sigismember(&mask, signo) == 1)
            fprintf(out, " %d", signo);
    fputc('\n', out);

    for (int i = 0; i < open_fd_count; i++) {
        char key[32];
        snprintf(key, sizeof key, "fd %d", open_fds[i].fd);
        put_hex(out, key, open_fds[i].target, (size_t)open_fds[i].length);
    }

    if (fclose(out) != 0 || rename(temporary, final) != 0)
        return 99;

    const char *hold = getenv("VELMORA_PROBE_HOLD");
    if (hold != NULL && *hold != '\0')
        for (;;)
            pause();

    const char *status = getenv("VELMORA_PROBE_EXIT");
    return status != NULL ? atoi(status) : 0;
}
